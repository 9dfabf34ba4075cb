#pragma once
// The program's mark: the film icon in white on a rounded tile of the accent
// colour, drawn by the icon painter and filled in on the processor, so that
// no picture file has to ship with the program.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "result.h"
#include "ui/shapes.h"
#include "window/window.h"

namespace tamsel {

// The mark's shapes, in drawing order, for a square `side` pixels wide.
std::vector<ui::Shape> mark_shapes(float side);

// The mark, `size` pixels square. Needs a toolkit context (for its shape
// tessellation), not a window.
window::RgbaImage render_mark(std::uint32_t size);

// The mark as an SVG document, `size` units square: the shapes of
// mark_shapes(size), laid out as the painter lays them at one pixel a unit
// (lines cut square at their ends, mitred at their corners; what the painter
// puts on whole pixels on whole units), colours in straight alpha. The desktop
// scales it.
std::string mark_svg(std::uint32_t size);

// The window's icons, from 16 to 256 pixels.
std::vector<window::RgbaImage> window_icons();

// Writes the 256-pixel mark where the desktop looks for the app-menu entry's
// icon: $XDG_DATA_HOME/icons/hicolor/256x256/apps/Orvane.Tamsel.png.
Result<void> install_menu_icon(const std::filesystem::path& data_home);

// Every file install_menu_icon writes under `data_home`, and only those.
std::vector<std::filesystem::path> menu_icon_files(const std::filesystem::path& data_home);

}  // namespace tamsel
