// The window's popups, lines, scroll bar and toasts as the real window draws
// them on an X display of its own: hover texts and the card's menu in the
// popup frame, the panels' hairlines, cards that keep their width when the
// list scrolls, toasts that wait behind an open sheet, the bottom bar's
// labels on one baseline, names in any script (written right to left,
// joined, with emoji, never a "?" for a character a font has) and formats by
// the names people know. Pictures of these states are kept beside the test
// results.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <iostream>
#include <memory>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "command.h"
#include "contrast.h"
#include "live_support.h"
#include "media_fixtures.h"
#include "shaping_reference.h"
#include "ui/anchors.h"
#include "ui/shaped_text.h"
#include "ui/widgets.h"
#include "utf8.h"
#include "view/job_list.h"
#include "view/main_view.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::MainWindowTest;
using testing::run_steps;
using testing::Step;
using window::Key;

constexpr float kMargin = 6;       // the popup frame's inner margin
constexpr float kWrapWidth = 320;  // where hover texts wrap

// The characters one draw list painted, read back from the font atlas, with
// where each glyph was placed.
std::pair<std::string, std::vector<ImVec2>> list_glyphs(const ImDrawList* list) {
    std::map<std::pair<float, float>, std::pair<float, unsigned>> glyphs;
    for (const ImFont* face : ImGui::GetIO().Fonts->Fonts) {
        for (const ImFontGlyph& glyph : face->Glyphs) {
            if (glyph.Visible) glyphs[{glyph.U0, glyph.V0}] = {glyph.U1, glyph.Codepoint};
        }
    }
    std::string text;
    std::vector<ImVec2> places;  // of each byte
    const ImVector<ImDrawVert>& v = list->VtxBuffer;
    for (int k = 0; k + 3 < v.Size; ++k) {
        const auto found = glyphs.find({v[k].uv.x, v[k].uv.y});
        if (found == glyphs.end() || v[k + 1].uv.x != found->second.first || v[k + 1].uv.y != v[k].uv.y) continue;
        testing::append_utf8(text, found->second.second);
        places.resize(text.size(), v[k].pos);
        k += 3;
    }
    return {text, places};
}

std::string list_text(const ImDrawList* list) { return list_glyphs(list).first; }

// Where the first glyph of `text` (spaces aside) is painted in the window's
// latest frame. (The toolkit's draw data is not there to read while a frame
// is being built.)
std::optional<ImVec2> painted_text(const std::string& text) {
    const std::string wanted = testing::squeezed(text);
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (!window->Active || window->Hidden) continue;
        const auto [drawn, places] = list_glyphs(window->DrawList);
        if (const size_t at = drawn.find(wanted); at != std::string::npos) return places[at];
    }
    return std::nullopt;
}

// A little inside the first glyph of a painted text.
ImVec2 on_text(const std::string& text) {
    const std::optional<ImVec2> at = painted_text(text);
    return at ? ImVec2(at->x + 10, at->y + 6) : ImVec2(0, 0);
}

Step wait_frames(int count) {
    return {"a few frames", {}, [count, n = 0](App&, window::WindowContext&) mutable { return ++n > count; }};
}

// Switches the theme, and takes a picture once it has been drawn with it.
void add_picture(std::deque<Step>& steps, const std::string& name, bool dark) {
    steps.push_back({"theme for " + name,
                     [dark](App& app, window::WindowContext&, window::FrameInput&) {
                         app.appearance_override = dark ? AppearanceOverride::Dark : AppearanceOverride::Light;
                     },
                     [dark](App&, window::WindowContext&) { return ui::current_style().dark == dark; }});
    steps.push_back(wait_frames(3));
    const fs::path path = fs::path(TAMSEL_ARTIFACTS) / "window_look" / (name + ".png");
    steps.push_back({name,
                     [path](App&, window::WindowContext& context, window::FrameInput&) {
                         fs::create_directories(path.parent_path());
                         context.screenshot(
                             [path](window::RgbaImage image) { EXPECT_TRUE(window::write_png(path, image)); });
                     },
                     [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; }});
}

Step move_pointer(std::string name, std::function<ImVec2()> where) {
    return {std::move(name), [where = std::move(where)](App&, window::WindowContext&, window::FrameInput& input) {
                input.events.push_back(window::InputEvent::pointer_moved(where()));
            }};
}

ImGuiWindow* window_named(std::string_view part) {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && std::string_view(window->Name).find(part) != std::string_view::npos) return window;
    }
    return nullptr;
}

// The shown toolkit window with any of these flags (a hover text, a menu).
ImGuiWindow* shown_window(ImGuiWindowFlags flags, ImGuiWindowFlags without = 0) {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && !window->Hidden && (window->Flags & flags) != 0 && (window->Flags & without) == 0) {
            return window;
        }
    }
    return nullptr;
}

// The first vertex painted in `color`, or the buffer's size.
int first_vertex(const ImDrawList* list, ui::Color color) {
    for (int k = 0; k < list->VtxBuffer.Size; ++k) {
        if (list->VtxBuffer[k].col == color.to_imgui()) return k;
    }
    return list->VtxBuffer.Size;
}

// Whether no shown window is drawn after (over) `window`.
bool in_front(const ImGuiWindow* window) {
    const ImVector<ImGuiWindow*>& windows = ImGui::GetCurrentContext()->Windows;
    for (int i = windows.Size - 1; i >= 0; --i) {
        const ImGuiWindow* w = windows[i];
        if (w == window) return true;
        if (w->Active && !w->Hidden && (w->Flags & ImGuiWindowFlags_ChildWindow) == 0) return false;
    }
    return false;
}

// The theme's popup frame around a hover text or a menu: the 6-point margin
// around what it holds, the fill and outline, the shadow under the fill and
// reaching below the frame, and nothing drawn over it.
void expect_popup_frame(const ImGuiWindow* window, const std::string& what) {
    SCOPED_TRACE(what);
    const ui::Palette& palette = ui::current_palette();
    const ImDrawList* list = window->DrawList;
    const ImRect frame = window->Rect();
    EXPECT_EQ(window->WindowPadding.x, kMargin);
    EXPECT_EQ(window->WindowPadding.y, kMargin);
    const ImRect fill = testing::color_extent(list, palette.surface);
    EXPECT_NEAR(fill.Min.x, frame.Min.x, 1.0f);
    EXPECT_NEAR(fill.Max.x, frame.Max.x, 1.0f);
    EXPECT_NEAR(fill.Min.y, frame.Min.y, 1.0f);
    EXPECT_NEAR(fill.Max.y, frame.Max.y, 1.0f);
    EXPECT_TRUE(testing::painted(list, palette.border)) << "outline";
    // The shadow: painted first, and reaching below the frame.
    float lowest = -FLT_MAX;
    const int fill_start = first_vertex(list, palette.surface);
    for (int k = 0; k < fill_start; ++k) lowest = std::max(lowest, list->VtxBuffer[k].pos.y);
    EXPECT_GT(lowest, frame.Max.y + 4) << "no shadow under the frame";
    EXPECT_TRUE(in_front(window)) << "something is drawn over it";
}

// The text of a hover text inside its frame: 6 points in from the left and
// the top, never wider than 320 points.
void expect_hover_text(const ImGuiWindow* window, const std::string& text, bool wraps) {
    SCOPED_TRACE(text);
    expect_popup_frame(window, "hover text");
    const ui::Palette& palette = ui::current_palette();
    const ImRect frame = window->Rect();
    const ImRect glyphs = testing::color_extent(window->DrawList, palette.text);
    EXPECT_NEAR(glyphs.Min.x - frame.Min.x, kMargin, 1.5f);
    EXPECT_GE(glyphs.Min.y - frame.Min.y, kMargin - 0.5f);
    EXPECT_LE(glyphs.Min.y - frame.Min.y, kMargin + 5);
    // (A glyph's quad reaches a little past the advance of the last letter
    // and below the line.)
    EXPECT_GE(frame.Max.x - glyphs.Max.x, kMargin - 1.5f);
    EXPECT_GE(frame.Max.y - glyphs.Max.y, kMargin - 1.5f);
    EXPECT_LE(frame.GetWidth(), kWrapWidth + 2 * kMargin + 0.5f);
    EXPECT_EQ(testing::squeezed(list_text(window->DrawList)), testing::squeezed(text));
    if (wraps) {
        EXPECT_GT(frame.GetWidth(), kWrapWidth * 0.75f) << "it fills its width before it wraps";
        EXPECT_GT(glyphs.GetHeight(), 1.5f * 14) << "two lines at least";
    } else {
        EXPECT_LT(glyphs.GetHeight(), 20.0f) << "one line";
    }
}

// The card's rectangle in the list (the first card when there are several):
// where its fill is painted, grown by the fill's half-point fringe.
ImRect first_card() {
    const ImGuiWindow* list = window_named("job-list-scroll");
    if (list == nullptr) return {};
    ImRect card = testing::color_extent(list->DrawList, ui::current_palette().surface);
    card.Expand(0.5f);
    return card;
}

// Waits until the panels have their heights and the fonts their sizes: the
// first card stays where it is for a few frames.
Step settled() {
    return {"the window settles", {}, [last = ImRect(), same = 0](App&, window::WindowContext&) mutable {
                const ImRect now = first_card();
                same = now.Min.x == last.Min.x && now.Min.y == last.Min.y && now.Max.x == last.Max.x &&
                               now.Max.y == last.Max.y
                           ? same + 1
                           : 0;
                last = now;
                return same >= 4;
            }};
}

Job ready_job(std::uint64_t id, const fs::path& input) {
    Job job = testing::make_job(id, JobState::Ready, testing::hd_video(60));
    job.input = input;
    return job;
}

const fs::path kLongPath =
    "/home/someone/Videos/Holidays in the mountains with the whole family/Second week/the long walk up.mp4";

TEST_F(MainWindowTest, HoverTextsStandInThePopupFrameInsideAndOutsideTheList) {
    ImRect card;
    const std::string name = kLongPath.filename().native();
    std::deque<Step> steps{
        {"a card with a long path",
         [](App& app, window::WindowContext&, window::FrameInput&) { app.queue->jobs = std::vector<Job>{ready_job(1, kLongPath)}; },
         [](App&, window::WindowContext&) { return first_card().GetWidth() > 100; }},
        settled(),
        {"the card", {},
         [&card](App&, window::WindowContext&) {
             card = first_card();
             return painted_text(kLongPath.filename().native()).has_value();
         }},
    };
    struct Hover {
        std::string what;
        std::function<ImVec2()> where;
        std::string text;
        bool wraps;
    };
    const Hover hovers[] = {
        {"the card's name", [name] { return on_text(name); }, kLongPath.native(), true},
        // The ✕ is centred 27 points in from the card's top-right corner.
        {"the card's ✕", [&card] { return ImVec2(card.Max.x - 27, card.Min.y + 27); }, "Remove from the list", false},
        {"Make It Fit in the bottom bar", [] { return on_text("Make It Fit"); }, "Enter", false},
    };
    for (const Hover& hover : hovers) {
        steps.push_back(move_pointer("the pointer on " + hover.what, hover.where));
        steps.back().done = [](App&, window::WindowContext&) {
            return shown_window(ImGuiWindowFlags_Tooltip) != nullptr;
        };
        steps.push_back({"its hover text", {}, [hover](App&, window::WindowContext&) {
                             expect_hover_text(shown_window(ImGuiWindowFlags_Tooltip), hover.text, hover.wraps);
                             return true;
                         }});
        if (hover.what == "the card's name") {
            add_picture(steps, "hover-text-light", false);
            add_picture(steps, "hover-text-dark", true);
        }
        steps.push_back(move_pointer("the pointer away", [] { return ImVec2(440, 3); }));
        steps.back().done = [](App&, window::WindowContext&) {
            return shown_window(ImGuiWindowFlags_Tooltip) == nullptr;
        };
    }
    run_steps(std::move(steps));
}

TEST_F(MainWindowTest, TheCardMenuOpensUnderItsPillAndASecondClickClosesIt) {
    ImRect card;
    ImRect pill;
    const std::string label = "Discord · 20 MB";
    testing::Target target;
    testing::Target again;  // elsewhere on the pill, by its arrow
    const auto menu = [] { return shown_window(ImGuiWindowFlags_Popup, ImGuiWindowFlags_Tooltip); };
    std::deque<Step> steps{
        {"a ready card",
         [](App& app, window::WindowContext&, window::FrameInput&) {
             // A choice in the menu would clear this, whichever row it was.
             Job job = ready_job(1, "/videos/clip.mp4");
             job.allow_low_quality = true;
             app.queue->jobs = std::vector<Job>{std::move(job)};
         },
         [](App&, window::WindowContext&) { return first_card().GetWidth() > 100; }},
        settled(),
        {"its pill", {},
         [&](App&, window::WindowContext&) {
             card = first_card();
             // The pill ends 53 points left of the card's right edge, 13 below its top.
             const float right = card.Max.x - 53;
             pill = ImRect({right - ui::pill_width(label), card.Min.y + 13}, {right, card.Min.y + 13 + 28});
             target.at = pill.GetCenter();
             again.at = {pill.Max.x - 12, pill.GetCenter().y + 4};
             const std::optional<ImVec2> text = painted_text(label);
             EXPECT_TRUE(text && pill.Contains(*text)) << "the pill is not where the card puts it";
             return true;
         }},
        move_pointer("the pointer on the pill", [&target] { return target.at; }),
        testing::click("the pill", target, [&](App&) { return menu() != nullptr; }),
        {"the menu", {},
         [&](App& app, window::WindowContext&) {
             const ImGuiWindow* window = menu();
             const ImRect frame = window->Rect();
             EXPECT_GE(frame.Min.y, pill.Max.y) << "under the pill";
             EXPECT_LE(frame.Min.y, pill.Max.y + 8);
             EXPECT_NEAR(frame.Max.x, pill.Max.x, 0.5f) << "right-aligned with the pill";
             EXPECT_GE(frame.GetWidth(), 250.0f);
             const ImRect close({card.Max.x - 49, card.Min.y + 5}, {card.Max.x - 5, card.Min.y + 49});
             EXPECT_FALSE(frame.Overlaps(close)) << "the ✕ stays free";
             expect_popup_frame(window, "card menu");
             const std::string rows = list_text(window->DrawList);
             EXPECT_NE(rows.find(testing::squeezed("Discord Nitro Basic · 50 MB")), std::string::npos) << rows;
             EXPECT_EQ(app.queue->jobs[0].destination, Destination::discord(DiscordTier::Free));
             return true;
         }},
    };
    add_picture(steps, "card-menu-light", false);
    add_picture(steps, "card-menu-dark", true);
    steps.push_back(move_pointer("the pointer on the pill's arrow", [&again] { return again.at; }));
    steps.push_back(testing::click("the pill again", again, [&](App&) { return menu() == nullptr; }));
    steps.push_back({"it stays closed, and nothing was chosen", {},
                     [&, n = 0](App& app, window::WindowContext&) mutable {
                         EXPECT_EQ(menu(), nullptr);
                         EXPECT_TRUE(app.queue->jobs[0].allow_low_quality) << "the click chose a row of the menu";
                         return ++n > 8;
                     }});
    run_steps(std::move(steps));
}

// The hairline of each edge panel, on the side that faces the job list, in
// the theme's border colour: read from the picture of the window.
TEST_F(MainWindowTest, PanelSeparatorsAreInTheBorderColour) {
    struct Line {
        std::string panel;
        float y = 0;  // the line's top edge, in points
    };
    std::vector<Line> lines;
    std::deque<Step> steps;
    for (const bool dark : {false, true}) {
        steps.push_back({dark ? "dark" : "light",
                         [dark](App& app, window::WindowContext&, window::FrameInput&) {
                             app.appearance_override = dark ? AppearanceOverride::Dark : AppearanceOverride::Light;
                         },
                         [dark](App&, window::WindowContext&) { return ui::current_style().dark == dark; }});
        steps.push_back(wait_frames(3));
        steps.push_back({"the picture",
                         [&lines, dark](App&, window::WindowContext& context, window::FrameInput&) {
                             lines.clear();
                             for (const char* panel : {"top-panel", "destination-panel"}) {
                                 lines.push_back({panel, window_named(panel)->Rect().Max.y - 1});
                             }
                             lines.push_back({"bottom-panel", window_named("bottom-panel")->Rect().Min.y});
                             context.screenshot([&lines, dark](window::RgbaImage image) {
                                 const ui::Color border = ui::palette_for(dark).border;
                                 for (const Line& line : lines) {
                                     // The pixel row whose centre the 1-point line covers, near
                                     // both edges (inside every panel's margins).
                                     const auto row = static_cast<std::uint32_t>(std::ceil(line.y - 0.5f));
                                     for (const std::uint32_t x : {2u, image.width - 3}) {
                                         const std::uint8_t* p = &image.rgba[(row * image.width + x) * 4];
                                         EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}),
                                                   (std::array<int, 3>{border.r, border.g, border.b}))
                                             << line.panel << (dark ? " dark" : " light") << " at x " << x;
                                     }
                                 }
                             });
                         },
                         [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; }});
    }
    run_steps(std::move(steps));
}

// Cards are as wide with a scrolling list as without; the scroll bar floats
// over the list's right margin, painted after the cards.
TEST_F(MainWindowTest, CardsKeepTheirWidthWhenTheListScrolls) {
    ImRect alone;
    std::deque<Step> steps{
        {"one card",
         [](App& app, window::WindowContext&, window::FrameInput&) {
             app.queue->jobs = std::vector<Job>{ready_job(1, "/videos/clip 1.mp4")};
         },
         [](App&, window::WindowContext&) { return first_card().GetWidth() > 100; }},
        settled(),
        {"its width", {},
         [&](App&, window::WindowContext&) {
             alone = first_card();
             return true;
         }},
        {"twelve cards",
         [](App& app, window::WindowContext&, window::FrameInput&) {
             for (std::uint64_t id = 2; id <= 12; ++id) {
                 app.queue->jobs.push_back(ready_job(id, "/videos/clip " + std::to_string(id) + ".mp4"));
             }
         },
         [](App&, window::WindowContext&) {
             const ImGuiWindow* list = window_named("job-list-scroll");
             return list != nullptr && list->ScrollMax.y > 0;
         }},
        wait_frames(3),
        {"the same width, and a scroll bar over the margin", {},
         [&](App&, window::WindowContext&) {
             const ImGuiWindow* list = window_named("job-list-scroll");
             const ImRect cards = first_card();
             EXPECT_FLOAT_EQ(cards.Min.x, alone.Min.x);
             EXPECT_FLOAT_EQ(cards.GetWidth(), alone.GetWidth());
             EXPECT_EQ(list->WorkRect.GetWidth(), list->Rect().GetWidth()) << "the bar takes no layout width";
             // The grab, in the right-hand 8 points, painted after every card.
             const ImDrawList* draw = list->DrawList;
             const ImU32 grab = ImGui::GetColorU32(ImGuiCol_ScrollbarGrab);
             int grab_at = -1;
             int last_card = -1;
             for (int k = 0; k < draw->VtxBuffer.Size; ++k) {
                 const ImDrawVert& v = draw->VtxBuffer[k];
                 if (v.col == grab && v.pos.x >= list->Rect().Max.x - 8.5f && grab_at < 0) grab_at = k;
                 if (v.col == ui::current_palette().surface.to_imgui()) last_card = k;
             }
             EXPECT_GE(grab_at, 0) << "no scroll bar";
             EXPECT_GT(grab_at, last_card) << "the scroll bar is under the cards";
             return true;
         }},
    };
    run_steps(std::move(steps));
}

// At the smallest window an error toast comes while Settings is open: it
// waits, unseen and without ageing, and shows once the sheet is closed.
TEST_F(MainWindowTest, ToastsWaitBehindAnOpenSheet) {
    Clock::time_point opened;
    Clock::time_point closed;
    Clock::time_point gone;
    const auto stack = [] { return window_named("##toast-stack"); };
    std::deque<Step> steps{
        {"the smallest window",
         [](App&, window::WindowContext& context, window::FrameInput&) { context.set_inner_size({640, 560}); },
         [](App&, window::WindowContext& context) { return context.inner_size_points().y == 560; }},
        {"Settings",
         [](App&, window::WindowContext&, window::FrameInput& input) {
             testing::press_key(input, Key::Comma, {.ctrl = true});
         },
         [](App& app, window::WindowContext&) { return app.sheet.kind == Sheet::Kind::Settings; }},
        wait_frames(4),
        {"an error toast with a second left",
         [&](App& app, window::WindowContext&, window::FrameInput&) {
             Toast toast = error_toast("start-menu", "Couldn’t add Tamsel to the start menu",
                                       "The folder for start-menu entries can’t be written to.");
             toast.created -= std::chrono::milliseconds(7000);
             push_toast(app.toasts, std::move(toast));
             opened = Clock::now();
         },
         [&](App& app, window::WindowContext&) {
             EXPECT_EQ(stack(), nullptr) << "a toast over the sheet";
             EXPECT_TRUE(painted_text("Done").has_value());
             EXPECT_EQ(app.toasts.size(), 1u);
             return Clock::now() - opened > std::chrono::milliseconds(1500);
         }},
    };
    add_picture(steps, "toast-under-settings-light", false);
    add_picture(steps, "toast-under-settings-dark", true);
    // The stack is drawn after the sheet in every frame, so the toast shows
    // in the frame that closes the sheet, however long frames take.
    steps.push_back({"Esc closes the sheet and the toast shows",
                     [&](App&, window::WindowContext&, window::FrameInput& input) {
                         testing::press_key(input, Key::Escape);
                         closed = Clock::now();  // no later than the frame that closes the sheet
                     },
                     [&](App& app, window::WindowContext&) {
                         if (app.sheet.kind != Sheet::Kind::None) return false;
                         EXPECT_EQ(app.toasts.size(), 1u);
                         EXPECT_NE(stack(), nullptr) << "the toast doesn't show once the sheet is gone";
                         return true;
                     }});
    steps.push_back({"and goes after the rest of its life", {},
                     [&](App& app, window::WindowContext&) {
                         gone = Clock::now();
                         return app.toasts.empty();
                     }});
    // The picture of a toast without a sheet: one that lives for minutes, so
    // that it is there however slowly the frames come.
    steps.push_back({"a toast for the picture",
                     [](App& app, window::WindowContext&, window::FrameInput&) {
                         Toast toast = error_toast("start-menu", "Couldn’t add Tamsel to the start menu",
                                                   "The folder for start-menu entries can’t be written to.");
                         toast.created += std::chrono::minutes(5);
                         push_toast(app.toasts, std::move(toast));
                     },
                     [&](App&, window::WindowContext&) { return stack() != nullptr; }});
    add_picture(steps, "toast-after-settings-light", false);
    run_steps(std::move(steps));
    EXPECT_GE(gone - closed, std::chrono::milliseconds(900)) << "it kept its second";
}


// [SECTION] Pictures read pixel by pixel

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

Rgb rgb_of(ui::Color c) { return {c.r, c.g, c.b}; }  // opaque palette colours

int distance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

std::string text_of(Rgb c) { return fmt::format("({}, {}, {})", c.r, c.g, c.b); }

// A picture of the window and the scale it was drawn at.
struct Picture {
    window::RgbaImage image;
    float scale = 1;

    bool inside(int x, int y) const {
        return x >= 0 && y >= 0 && static_cast<std::uint32_t>(x) < image.width &&
               static_cast<std::uint32_t>(y) < image.height;
    }
    Rgb at(int x, int y) const {
        if (!inside(x, y)) return {-1000, -1000, -1000};
        const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
        return {p[0], p[1], p[2]};
    }
    // The pixel under a point.
    int pixel(float points) const { return static_cast<int>(std::floor(points * scale)); }
};

// The ink of a text painted at `at` on `ground`: of the pixels of its first
// glyphs (40 points along, 10 down from their top), the one furthest from the
// ground. (A 13-point stroke may cover no pixel wholly: its ink is then a
// little off the text's colour.)
Rgb strongest_ink(const Picture& pic, ImVec2 at, Rgb ground) {
    Rgb strongest = ground;
    for (int y = pic.pixel(at.y); y <= pic.pixel(at.y + 10); ++y) {
        for (int x = pic.pixel(at.x); x <= pic.pixel(at.x + 40); ++x) {
            if (distance(pic.at(x, y), ground) > distance(strongest, ground)) strongest = pic.at(x, y);
        }
    }
    return strongest;
}

// Takes a picture of the step's first frame (kept beside the test results
// when it has a name) and waits for it.
Step take_picture(const std::shared_ptr<Picture>& picture, const std::string& name = {}) {
    return {"a picture " + name,
            [picture, name](App&, window::WindowContext& context, window::FrameInput&) {
                picture->image = {};
                picture->scale = context.pixels_per_point();
                context.screenshot([picture, name](window::RgbaImage image) {
                    if (!name.empty()) {
                        const fs::path path = fs::path(TAMSEL_ARTIFACTS) / "window_look" / (name + ".png");
                        fs::create_directories(path.parent_path());
                        EXPECT_TRUE(window::write_png(path, image));
                    }
                    picture->image = std::move(image);
                });
            },
            [picture](App&, window::WindowContext&) { return picture->image.width > 0; }};
}

// An outline met along a line of pixels: the first pixel in its colour
// (within 1 a channel), how many follow in that colour, and the pixels just
// before and after them.
struct Edge {
    int x = -1;
    int y = -1;
    int pixels = 0;
    Rgb before;
    Rgb after;
};

Edge find_edge(const Picture& picture, int x, int y, int dx, int dy, int steps, Rgb line) {
    Edge edge;
    for (int i = 0; i < steps; ++i) {
        const int px = x + dx * i;
        const int py = y + dy * i;
        if (!picture.inside(px, py)) break;
        if (distance(picture.at(px, py), line) > 1) continue;
        edge.x = px;
        edge.y = py;
        edge.before = picture.at(px - dx, py - dy);
        while (picture.inside(px + dx * edge.pixels, py + dy * edge.pixels) &&
               distance(picture.at(px + dx * edge.pixels, py + dy * edge.pixels), line) <= 1) {
            ++edge.pixels;
        }
        edge.after = picture.at(px + dx * edge.pixels, py + dy * edge.pixels);
        break;
    }
    return edge;
}

// How many pixel rows a 1-point line takes at the picture's scale.
int line_pixels(const Picture& picture) { return static_cast<int>(std::lround(picture.scale)); }

// A 1-point outline crossed downward from `above` (a point a little above
// it): round(scale) pixels in `line`, `outside` before them (any colour but
// the line's when none is given) and `inside` after. Gives a row of the
// table the test prints.
std::string expect_outline(const Picture& picture, const std::string& what, ImVec2 above, std::optional<Rgb> outside,
                           Rgb line, Rgb inside) {
    SCOPED_TRACE(what);
    const Edge edge = find_edge(picture, picture.pixel(above.x), picture.pixel(above.y), 0, 1,
                                static_cast<int>(10 * picture.scale), line);
    if (edge.y < 0) {
        ADD_FAILURE() << "no pixel in " << text_of(line);
        return fmt::format("{:<22} no pixel in {}", what, text_of(line));
    }
    EXPECT_EQ(edge.pixels, line_pixels(picture)) << "pixel rows in " << text_of(line);
    if (outside) {
        EXPECT_LE(distance(edge.before, *outside), 1) << "before the line " << text_of(edge.before);
    } else {
        EXPECT_GT(distance(edge.before, line), 1) << "before the line " << text_of(edge.before);
    }
    EXPECT_LE(distance(edge.after, inside), 1) << "after the line " << text_of(edge.after);
    return fmt::format("{:<22} {} rows of {} between {} and {}", what, edge.pixels, text_of(line),
                       text_of(edge.before), text_of(edge.after));
}

ImRect anchor_rect(std::string_view name) {
    const std::optional<ui::AnchorRect> a = ui::find_anchor(name);
    return a ? ImRect(a->min_x, a->min_y, a->max_x, a->max_y) : ImRect();
}

// Widgets record where they are drawn for the life of the object; what an
// earlier test recorded is forgotten.
struct RecordedAnchors {
    RecordedAnchors() {
        ui::clear_anchors();
        ui::set_anchor_recording(true);
    }
    ~RecordedAnchors() { ui::set_anchor_recording(false); }
    RecordedAnchors(const RecordedAnchors&) = delete;
    RecordedAnchors& operator=(const RecordedAnchors&) = delete;
};

Step theme(bool dark) {
    return {dark ? "dark" : "light",
            [dark](App& app, window::WindowContext&, window::FrameInput&) {
                app.appearance_override = dark ? AppearanceOverride::Dark : AppearanceOverride::Light;
            },
            [dark, n = 0](App&, window::WindowContext&) mutable { return ui::current_style().dark == dark && ++n > 3; }};
}

// One ready card in the list, laid out.
Step ready_card() {
    return {"a ready card",
            [](App& app, window::WindowContext&, window::FrameInput&) {
                app.queue->jobs = std::vector<Job>{ready_job(1, "/videos/clip.mp4")};
            },
            [](App&, window::WindowContext&) { return first_card().GetWidth() > 100; }};
}

Step at_scale(float scale) {
    return {fmt::format("scale {}", scale),
            [scale](App& app, window::WindowContext&, window::FrameInput&) { app.scale_override = scale; },
            [scale](App&, window::WindowContext& context) { return context.pixels_per_point() == scale; }};
}

Step usual_size() {
    return {"the usual size",
            [](App&, window::WindowContext& context, window::FrameInput&) { context.set_inner_size({880, 760}); },
            [](App&, window::WindowContext& context) {
                return context.inner_size_points().x == 880 && context.inner_size_points().y == 760;
            }};
}

Step smallest_window() {
    return {"the smallest window",
            [](App&, window::WindowContext& context, window::FrameInput&) { context.set_inner_size({640, 560}); },
            [](App&, window::WindowContext& context) { return context.inner_size_points().y == 560; }};
}

const ImGuiWindow* hover_window() { return shown_window(ImGuiWindowFlags_Tooltip); }

// The bounding box, in pixels, of the pixels inside `area` that differ from
// `ground` by more than 40 a channel: the ink of a text.
std::optional<std::array<int, 4>> ink_box(const Picture& picture, std::array<int, 4> area, Rgb ground) {
    std::optional<std::array<int, 4>> box;
    for (int y = area[1]; y <= area[3]; ++y) {
        for (int x = area[0]; x <= area[2]; ++x) {
            if (distance(picture.at(x, y), ground) <= 40) continue;
            if (!box) box = std::array<int, 4>{x, y, x, y};
            (*box)[0] = std::min((*box)[0], x);
            (*box)[1] = std::min((*box)[1], y);
            (*box)[2] = std::max((*box)[2], x);
            (*box)[3] = std::max((*box)[3], y);
        }
    }
    return box;
}

// A frame's outline met walking outward from a point on its fill: the
// first pixel that is not the fill's begins it. (From outside, a shadow
// fading into the window's colour may pass through the outline's colour.)
Edge outline_from_inside(const Picture& picture, int x, int y, int dx, int dy, Rgb fill, Rgb line) {
    Edge edge;
    for (int i = 0; picture.inside(x + dx * i, y + dy * i); ++i) {
        const int px = x + dx * i;
        const int py = y + dy * i;
        if (distance(picture.at(px, py), fill) <= 1) continue;
        edge.before = picture.at(px - dx, py - dy);
        while (picture.inside(px + dx * edge.pixels, py + dy * edge.pixels) &&
               distance(picture.at(px + dx * edge.pixels, py + dy * edge.pixels), line) <= 1) {
            ++edge.pixels;
        }
        // Where the outline starts, seen from outside.
        edge.x = px + dx * std::max(0, edge.pixels - 1);
        edge.y = py + dy * std::max(0, edge.pixels - 1);
        edge.after = picture.at(px + dx * edge.pixels, py + dy * edge.pixels);
        break;
    }
    return edge;
}

// The hover text's frame as drawn: its outline round(scale) pixels of the
// theme's colour on all four sides, and the text's ink 6 points in from the
// frame's outer edges (plus what the glyphs' own side bearings and line
// spacing leave: the text has no descenders or brackets, whose ink may reach
// below the line). Gives two rows of the table the test prints.
std::string expect_hover_frame(const Picture& picture, const ImRect& frame) {
    const Rgb line = rgb_of(ui::current_palette().border);
    const Rgb surface = rgb_of(ui::current_palette().surface);
    const int cx = picture.pixel(frame.GetCenter().x);
    const int cy = picture.pixel(frame.GetCenter().y);
    // 3 points in: inside the margin, clear of the text.
    const Edge left = outline_from_inside(picture, picture.pixel(frame.Min.x + 3), cy, -1, 0, surface, line);
    const Edge right = outline_from_inside(picture, picture.pixel(frame.Max.x - 3), cy, 1, 0, surface, line);
    const Edge top = outline_from_inside(picture, cx, picture.pixel(frame.Min.y + 3), 0, -1, surface, line);
    const Edge bottom = outline_from_inside(picture, cx, picture.pixel(frame.Max.y - 3), 0, 1, surface, line);
    for (const auto& [side, edge] : {std::pair{"left", left}, {"right", right}, {"top", top}, {"bottom", bottom}}) {
        EXPECT_EQ(edge.pixels, line_pixels(picture)) << side << " outline in " << text_of(line) << ", met "
                                                     << text_of(edge.before) << " then " << text_of(edge.after);
        EXPECT_GT(distance(edge.after, line), 1) << side << ": the outline goes on outside";
    }
    const std::string outline = fmt::format("{:<22} {} rows of {} between {} and {}\n", "hover text", top.pixels,
                                            text_of(line), text_of(top.after), text_of(top.before));
    if (left.pixels == 0 || right.pixels == 0 || top.pixels == 0 || bottom.pixels == 0) return outline;
    // Ink is looked for 4 points in from the outer edges, clear of the
    // rounded corners' outline.
    const int in = static_cast<int>(std::ceil(4 * picture.scale));
    const std::optional<std::array<int, 4>> ink =
        ink_box(picture, {left.x + in, top.y + in, right.x - in, bottom.y - in}, surface);
    if (!ink) {
        ADD_FAILURE() << "no text in the frame";
        return outline;
    }
    const float s = picture.scale;
    const float margin_left = static_cast<float>((*ink)[0] - left.x) / s;
    const float margin_right = static_cast<float>(right.x - (*ink)[2]) / s;
    const float margin_top = static_cast<float>((*ink)[1] - top.y) / s;
    const float margin_bottom = static_cast<float>(bottom.y - (*ink)[3]) / s;
    for (const auto& [side, margin, slack] : {std::tuple{"left", margin_left, 2.5f}, {"right", margin_right, 2.5f},
                                             {"top", margin_top, 5.0f}, {"bottom", margin_bottom, 5.0f}}) {
        EXPECT_GE(margin, 6.0f) << side << " margin";
        EXPECT_LE(margin, 6.0f + slack) << side << " margin";
    }
    return outline + fmt::format("{:<22} {:.2f} left, {:.2f} right, {:.2f} top, {:.2f} bottom points to the ink",
                                 "hover text margins", margin_left, margin_right, margin_top, margin_bottom);
}

// Every 1-point outline lands on whole pixels: at each scale and in both
// themes, the card's border, a Secondary button's, the card's pill's and a
// hover text's frame are round(scale) pixel rows of the theme's colour, with
// the colours outside and inside them unblended. The hover text's text
// stands 6 points in from its frame on every side.
TEST_F(MainWindowTest, OutlinesLandOnWholePixelsAtEveryScale) {
    const RecordedAnchors anchors;
    const auto picture = std::make_shared<Picture>();
    std::vector<std::string> table;
    std::deque<Step> steps{
        ready_card(),
    };
    for (const float scale : {1.0f, 1.5f, 2.0f}) {
        steps.push_back(at_scale(scale));
        steps.push_back(usual_size());
        steps.push_back(settled());
        for (const bool dark : {false, true}) {
            steps.push_back(theme(dark));
            steps.push_back(move_pointer("the pointer on the card's ✕",
                                         [] { return anchor_rect("Remove from the list").GetCenter(); }));
            steps.back().done = [](App&, window::WindowContext&) { return hover_window() != nullptr; };
            steps.push_back(wait_frames(2));
            steps.push_back(take_picture(picture));
            steps.push_back({"the outlines", {}, [&table, picture, scale, dark](App&, window::WindowContext&) {
                                 SCOPED_TRACE(fmt::format("scale {} {}", scale, dark ? "dark" : "light"));
                                 const ui::Palette& p = ui::current_palette();
                                 const ImRect card = first_card();
                                 const ImRect button = anchor_rect("Add videos");
                                 const ImRect pill = anchor_rect("Discord · 20 MB");
                                 const ImRect tip = hover_window()->Rect();
                                 const auto above = [](const ImRect& r) { return ImVec2(r.GetCenter().x, r.Min.y - 4); };
                                 const std::string head = fmt::format("x{} {:<5} ", scale, dark ? "dark" : "light");
                                 table.push_back(head + expect_outline(*picture, "card border", above(card),
                                                                       rgb_of(p.background), rgb_of(p.border),
                                                                       rgb_of(p.surface)));
                                 table.push_back(head + expect_outline(*picture, "Add videos button", above(button),
                                                                       rgb_of(p.bar), rgb_of(p.border_strong),
                                                                       rgb_of(p.surface)));
                                 table.push_back(head + expect_outline(*picture, "card's pill", above(pill),
                                                                       rgb_of(p.surface), rgb_of(p.border_strong),
                                                                       rgb_of(p.surface)));
                                 const std::string hover = expect_hover_frame(*picture, tip);
                                 const size_t cut = hover.find('\n');
                                 table.push_back(head + hover.substr(0, cut));
                                 if (cut + 1 < hover.size()) table.push_back(head + hover.substr(cut + 1));
                                 return true;
                             }});
        }
    }
    run_steps(std::move(steps));
    for (const std::string& row : table) std::cout << row << '\n';
}

// The lowest card of a list scrolled to its end, in the smallest window,
// has no room under its pill: its menu opens above it, drawn whole (the
// rows' texts, the frame's fill and outline, the shadow under it) in both
// themes, and a row chosen there takes.
TEST_F(MainWindowTest, ACardMenuWithoutRoomBelowOpensWholeAboveItsPill) {
    const RecordedAnchors anchors;
    const auto picture = std::make_shared<Picture>();
    const std::string label = "Discord · 20 MB";
    ImRect pill;
    testing::Target target;
    testing::Target row;
    const auto menu = [] { return shown_window(ImGuiWindowFlags_Popup, ImGuiWindowFlags_Tooltip); };
    const auto list = [] { return window_named("job-list-scroll"); };
    std::deque<Step> steps{
        smallest_window(),
        {"six ready cards",
         [](App& app, window::WindowContext&, window::FrameInput&) {
             for (std::uint64_t id = 1; id <= 6; ++id) {
                 app.queue->jobs.push_back(ready_job(id, "/videos/clip " + std::to_string(id) + ".mp4"));
             }
         },
         [&](App&, window::WindowContext&) { return list() != nullptr && list()->ScrollMax.y > 0; }},
        settled(),
        {"the list scrolled to its end",
         [&](App&, window::WindowContext&, window::FrameInput&) { ImGui::SetScrollY(list(), list()->ScrollMax.y); },
         [&](App&, window::WindowContext&) { return list()->Scroll.y == list()->ScrollMax.y; }},
        wait_frames(3),
        {"the lowest card's pill", {},
         [&](App&, window::WindowContext&) {
             pill = anchor_rect(label);  // the card drawn last
             target.at = pill.GetCenter();
             EXPECT_GT(pill.Max.y + 4 + 300, ImGui::GetMainViewport()->Size.y) << "there is room under the pill";
             return true;
         }},
        move_pointer("the pointer on the pill", [&target] { return target.at; }),
        testing::click("the pill", target, [&](App&) { return menu() != nullptr; }),
        wait_frames(3),
        {"the menu above the pill", {},
         [&](App&, window::WindowContext&) {
             const ImRect frame = menu()->Rect();
             EXPECT_LE(frame.Max.y, pill.Min.y) << "above the pill";
             EXPECT_GE(frame.Max.y, pill.Min.y - 8);
             EXPECT_GE(frame.Min.y, 0.0f) << "inside the window";
             EXPECT_NEAR(frame.Max.x, pill.Max.x, 0.5f) << "right-aligned with the pill";
             EXPECT_EQ(hover_window(), nullptr) << "the pill's hover text while its menu is open";
             const std::string rows = list_text(menu()->DrawList);
             for (const char* text : {"Discord Nitro Basic · 50 MB", "Email · 18 MB", "Custom: 25 MB", "Smaller (H.264)"}) {
                 EXPECT_NE(rows.find(testing::squeezed(text)), std::string::npos) << text << " in " << rows;
             }
             return true;
         }},
    };
    for (const bool dark : {false, true}) {
        steps.push_back(theme(dark));
        steps.push_back(take_picture(picture, dark ? "card-menu-above-dark" : "card-menu-above-light"));
        steps.push_back({"its rows, frame and shadow in the picture", {}, [menu, picture, dark](App&, window::WindowContext&) {
                             SCOPED_TRACE(dark ? "dark" : "light");
                             const ui::Palette& p = ui::current_palette();
                             const ImRect frame = menu()->Rect();
                             const Picture& pic = *picture;
                             // A row's text: ink in the text's colour where its glyphs are.
                             const std::optional<ImVec2> at = painted_text("Email · 18 MB");
                             if (!at) {
                                 ADD_FAILURE() << "no row text painted";
                                 return true;
                             }
                             const ImVec2 size = ui::text_size({14}, "Email · 18 MB");
                             int ink = 0;
                             for (int y = pic.pixel(at->y); y <= pic.pixel(at->y + size.y); ++y) {
                                 for (int x = pic.pixel(at->x); x <= pic.pixel(at->x + size.x); ++x) {
                                     ink += distance(pic.at(x, y), rgb_of(p.text)) <= 40 ? 1 : 0;
                                 }
                             }
                             EXPECT_GT(ink, 20) << "pixels of the row's text";
                             // The fill, in the margin beside the rows.
                             EXPECT_EQ(pic.at(pic.pixel(frame.Min.x + 3), pic.pixel(frame.GetCenter().y)),
                                       rgb_of(p.surface));
                             expect_outline(pic, "the menu's top", {frame.GetCenter().x, frame.Min.y - 4}, std::nullopt,
                                            rgb_of(p.border), rgb_of(p.surface));
                             // The shadow darkens the card under the menu's lower edge.
                             const Rgb under = pic.at(pic.pixel(frame.GetCenter().x), pic.pixel(frame.Max.y + 2));
                             const Rgb card = rgb_of(p.surface);
                             EXPECT_LT(under.r + under.g + under.b, card.r + card.g + card.b - 3)
                                 << "no shadow: " << text_of(under);
                             return true;
                         }});
    }
    steps.push_back(testing::point_at("Email · 18 MB", 0, row));
    steps.push_back(testing::click("Email · 18 MB", row, [&](App& app) {
        return app.queue->jobs.back().destination == Destination::email() && menu() == nullptr;
    }));
    steps.push_back({"only the lowest card changed", {}, [](App& app, window::WindowContext&) {
                         for (std::size_t i = 0; i + 1 < app.queue->jobs.size(); ++i) {
                             EXPECT_EQ(app.queue->jobs[i].destination, Destination::discord(DiscordTier::Free));
                         }
                         return true;
                     }});
    run_steps(std::move(steps));
}

// A hover text stands clear of the control it tells about, inside the
// window: above a control at the window's foot, below one at its head. A
// control whose menu is open shows none.
TEST_F(MainWindowTest, HoverTextsStandClearOfTheirControls) {
    const RecordedAnchors anchors;
    const std::string name = kLongPath.filename().native();
    std::deque<Step> steps{
        {"a card with a long path",
         [](App& app, window::WindowContext&, window::FrameInput&) { app.queue->jobs = std::vector<Job>{ready_job(1, kLongPath)}; },
         [](App&, window::WindowContext&) { return first_card().GetWidth() > 100; }},
        settled(),
    };
    struct Control {
        std::string what;
        std::function<ImRect()> rect;
        std::string text;
        std::string picture;
    };
    const auto name_rect = [name] {
        const std::optional<ImVec2> at = painted_text(name);
        if (!at) return ImRect();
        const ImVec2 size = ui::text_size({15, ui::FontFamily::Semibold}, name);
        return ImRect(*at, {at->x + size.x, at->y + size.y});
    };
    const Control controls[] = {
        {"Make It Fit", [] { return anchor_rect("Make It Fit"); }, "Enter", ""},
        {"Add videos", [] { return anchor_rect("Add videos"); }, "Add videos (Ctrl+O)", ""},
        {"the card's ✕", [] { return anchor_rect("Remove from the list"); }, "Remove from the list",
         "hover-text-card-button-light"},
        {"the card's pill", [] { return anchor_rect("Discord · 20 MB"); }, "Where this video goes", ""},
        {"the folder pill", [] { return anchor_rect("Save next to the original"); }, "Where the copies go", ""},
        {"the card's name", name_rect, kLongPath.native(), ""},
    };
    for (const Control& control : controls) {
        steps.push_back(move_pointer("the pointer on " + control.what, [rect = control.rect] {
            const ImRect r = rect();
            return ImVec2(r.Min.x + std::min(12.0f, r.GetWidth() / 2), r.GetCenter().y);
        }));
        steps.back().done = [](App&, window::WindowContext&) { return hover_window() != nullptr; };
        steps.push_back(wait_frames(2));
        steps.push_back({"its hover text", {}, [control](App&, window::WindowContext&) {
                             SCOPED_TRACE(control.what);
                             const ImGuiWindow* tip = hover_window();
                             EXPECT_EQ(testing::squeezed(list_text(tip->DrawList)), testing::squeezed(control.text));
                             const ImRect frame = tip->Rect();
                             const ImRect own = control.rect();
                             EXPECT_FALSE(frame.Overlaps(own))
                                 << "the hover text (" << frame.Min.x << ", " << frame.Min.y << ") – (" << frame.Max.x
                                 << ", " << frame.Max.y << ") covers its control (" << own.Min.x << ", " << own.Min.y
                                 << ") – (" << own.Max.x << ", " << own.Max.y << ")";
                             const ImVec2 window = ImGui::GetMainViewport()->Size;
                             EXPECT_TRUE(frame.Min.x >= 0 && frame.Min.y >= 0 && frame.Max.x <= window.x &&
                                         frame.Max.y <= window.y)
                                 << "outside the window";
                             return true;
                         }});
        if (!control.picture.empty()) add_picture(steps, control.picture, false);
        steps.push_back(move_pointer("the pointer away", [] { return ImVec2(440, 3); }));
        steps.back().done = [](App&, window::WindowContext&) { return hover_window() == nullptr; };
    }
    // The folder pill's menu open, the pointer still on the pill.
    testing::Target pill;
    steps.push_back({"the folder pill", {},
                     [&pill](App&, window::WindowContext&) {
                         pill.at = anchor_rect("Save next to the original").GetCenter();
                         return true;
                     }});
    steps.push_back(move_pointer("the pointer on the folder pill", [&pill] { return pill.at; }));
    steps.push_back(testing::click("the folder pill", pill,
                                   [](App&) { return window_named("##output-folder-menu") != nullptr; }));
    steps.push_back({"no hover text while its menu is open", {}, [n = 0](App&, window::WindowContext&) mutable {
                         EXPECT_EQ(hover_window(), nullptr) << "frame " << n;
                         EXPECT_NE(window_named("##output-folder-menu"), nullptr);
                         return ++n > 8;
                     }});
    run_steps(std::move(steps));
}

// The list's scroll thumb is as wide as its bar in both themes, and a drag
// on it scrolls the list.
TEST_F(MainWindowTest, TheScrollThumbFillsItsBarAndDrags) {
    const auto picture = std::make_shared<Picture>();
    const auto list = [] { return window_named("job-list-scroll"); };
    ImVec2 grab;       // the thumb's centre, in points
    float travel = 0;  // how far the thumb can move, in points
    std::deque<Step> steps{
        {"twelve cards",
         [](App& app, window::WindowContext&, window::FrameInput&) {
             for (std::uint64_t id = 1; id <= 12; ++id) {
                 app.queue->jobs.push_back(ready_job(id, "/videos/clip " + std::to_string(id) + ".mp4"));
             }
         },
         [&](App&, window::WindowContext&) { return list() != nullptr && list()->ScrollMax.y > 0; }},
        settled(),
    };
    for (const bool dark : {false, true}) {
        steps.push_back(theme(dark));
        steps.push_back(take_picture(picture, dark ? "scroll-thumb-dark" : "scroll-thumb-light"));
        steps.push_back({"the thumb", {}, [&, picture, dark](App&, window::WindowContext&) {
                             SCOPED_TRACE(dark ? "dark" : "light");
                             const Picture& pic = *picture;
                             const ImRect inner = list()->InnerRect;
                             const Rgb thumb = rgb_of(ui::current_palette().border_strong);
                             const int bar_left = pic.pixel(inner.Max.x - 8);
                             const int bar_right = pic.pixel(inner.Max.x) - 1;
                             const Edge down = find_edge(pic, (bar_left + bar_right) / 2, pic.pixel(inner.Min.y), 0, 1,
                                                         pic.pixel(inner.GetHeight()), thumb);
                             EXPECT_GT(down.pixels, 20) << "no thumb in the bar";
                             const int middle = down.y + down.pixels / 2;
                             int across = 0;
                             for (int x = bar_left - 4; x <= bar_right + 4; ++x) {
                                 across += distance(pic.at(x, middle), thumb) <= 1 ? 1 : 0;
                             }
                             EXPECT_EQ(across, bar_right - bar_left + 1) << "pixels across the thumb";
                             grab = {inner.Max.x - 4, (static_cast<float>(middle) + 0.5f) / pic.scale};
                             travel = inner.GetHeight() - static_cast<float>(down.pixels) / pic.scale;
                             return true;
                         }});
    }
    steps.push_back(move_pointer("the pointer on the thumb", [&grab] { return grab; }));
    steps.push_back({"the button down on it",
                     [](App&, window::WindowContext&, window::FrameInput& input) {
                         input.events.push_back(window::InputEvent::button_change(window::PointerButton::Left, true));
                     },
                     [](App&, window::WindowContext&) { return ImGui::IsMouseDown(ImGuiMouseButton_Left); }});
    steps.push_back(move_pointer("dragged 60 points down", [&grab] { return ImVec2(grab.x, grab.y + 60); }));
    steps.back().done = [](App&, window::WindowContext&) { return ImGui::GetIO().MouseDelta.y == 0; };
    steps.push_back({"and let go",
                     [](App&, window::WindowContext&, window::FrameInput& input) {
                         input.events.push_back(window::InputEvent::button_change(window::PointerButton::Left, false));
                     },
                     [](App&, window::WindowContext&) { return !ImGui::IsMouseDown(ImGuiMouseButton_Left); }});
    steps.push_back({"the list scrolled with it", {}, [&](App&, window::WindowContext&) {
                         const float expected = 60 / travel * list()->ScrollMax.y;
                         EXPECT_NEAR(list()->Scroll.y, expected, expected * 0.2f);
                         return true;
                     }});
    run_steps(std::move(steps));
}

// A sheet whose area scrolls in the smallest window.
struct ScrollingSheet {
    std::string name;
    Sheet sheet;
    std::string area;  // part of the scroll area's toolkit name
};

// What a step found of a sheet's bar, for the steps after it; in points.
struct FoundBar {
    ImVec2 grab;
    float drag = 0;    // how far the pointer moves, up when negative
    float travel = 0;  // how far the thumb can move
    float scroll = 0;  // before the drag
};

// Opens the sheet, measures its bar in a picture (kept as `name`), drags it
// from near its left edge, its thumb in the list's colours while hovered and
// held, and checks that the sheet scrolled as far.
void drag_sheet_bar(std::deque<Step>& steps, const ScrollingSheet& sheet, const std::string& name) {
    const auto area = [part = sheet.area] { return window_named(part); };
    const auto picture = std::make_shared<Picture>();
    const auto bar = std::make_shared<FoundBar>();
    steps.push_back({name + " opens",
                     [sheet](App& app, window::WindowContext&, window::FrameInput&) { app.sheet = sheet.sheet; },
                     [area, n = 0](App&, window::WindowContext&) mutable {
                         return area() != nullptr && area()->ScrollMax.y > 0 && ++n > 4;
                     }});
    // Off the bar, which shows its resting colour then.
    steps.push_back(move_pointer(name + ": the pointer aside", [] { return ImVec2(8, 300); }));
    steps.back().done = [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; };
    steps.push_back(take_picture(picture, name));
    steps.push_back({name + ": the bar", {}, [=](App&, window::WindowContext&) {
                         SCOPED_TRACE(name);
                         const Picture& pic = *picture;
                         // The area's own rectangle: a bar the toolkit lays out
                         // lies outside what it calls the inner one.
                         const ImRect rect = area()->Rect();
                         const Rgb thumb = rgb_of(ui::current_palette().border_strong);
                         const int bar_left = pic.pixel(rect.Max.x - 8);
                         const int bar_right = pic.pixel(rect.Max.x) - 1;
                         // The thumb's longest column (its edges may be smoothed).
                         Edge down;
                         for (int x = bar_left; x <= bar_right; ++x) {
                             const Edge column =
                                 find_edge(pic, x, pic.pixel(rect.Min.y), 0, 1, pic.pixel(rect.GetHeight()), thumb);
                             if (column.pixels > down.pixels) down = column;
                         }
                         if (down.pixels <= 20) {
                             ADD_FAILURE() << "no thumb in the bar";
                             return true;
                         }
                         const int middle = down.y + down.pixels / 2;
                         const int margin = static_cast<int>(std::lround(4 * pic.scale));
                         int across = 0;
                         std::string row;
                         for (int x = bar_left - margin; x <= bar_right + margin; ++x) {
                             across += distance(pic.at(x, middle), thumb) <= 1 ? 1 : 0;
                             row += fmt::format(" {}:{}", x, text_of(pic.at(x, middle)));
                         }
                         EXPECT_EQ(across, std::lround(8 * pic.scale)) << "pixels across the thumb:" << row;
                         const float thumb_top = static_cast<float>(down.y) / pic.scale;
                         const float thumb_height = static_cast<float>(down.pixels) / pic.scale;
                         bar->travel = rect.GetHeight() - thumb_height;
                         // Toward the side with more room, a third of the way.
                         const float above = thumb_top - rect.Min.y;
                         const float below = rect.Max.y - thumb_top - thumb_height;
                         bar->drag = (above > below ? -1.0f : 1.0f) * bar->travel / 3;
                         // 1.5 points in from the bar's left edge, 2.5 from its middle.
                         bar->grab = {rect.Max.x - 8 + 1.5f, (static_cast<float>(middle) + 0.5f) / pic.scale};
                         bar->scroll = area()->Scroll.y;
                         return true;
                     }});
    // The thumb under the pointer is in the list's colour for the state.
    const auto thumb_in = [&steps, name, picture, bar](const std::string& state, ui::Color ui::Palette::*colour) {
        steps.push_back(take_picture(picture));
        steps.push_back({name + ": the thumb " + state, {}, [=](App&, window::WindowContext&) {
                             SCOPED_TRACE(name + " " + state);
                             const Picture& pic = *picture;
                             const Rgb seen = pic.at(pic.pixel(bar->grab.x), pic.pixel(bar->grab.y));
                             EXPECT_LE(distance(seen, rgb_of(ui::current_palette().*colour)), 1) << text_of(seen);
                             return true;
                         }});
    };
    steps.push_back(move_pointer(name + ": the pointer near the bar's edge", [bar] { return bar->grab; }));
    steps.back().done = [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; };
    thumb_in("hovered", &ui::Palette::control_border);
    steps.push_back({name + ": the button down on it",
                     [](App&, window::WindowContext&, window::FrameInput& input) {
                         input.events.push_back(window::InputEvent::button_change(window::PointerButton::Left, true));
                     },
                     [](App&, window::WindowContext&) { return ImGui::IsMouseDown(ImGuiMouseButton_Left); }});
    thumb_in("held", &ui::Palette::divider);
    steps.push_back(
        move_pointer(name + ": dragged", [bar] { return ImVec2(bar->grab.x, bar->grab.y + bar->drag); }));
    steps.back().done = [](App&, window::WindowContext&) { return ImGui::GetIO().MouseDelta.y == 0; };
    steps.push_back({name + ": and let go",
                     [](App&, window::WindowContext&, window::FrameInput& input) {
                         input.events.push_back(window::InputEvent::button_change(window::PointerButton::Left, false));
                     },
                     [](App&, window::WindowContext&) { return !ImGui::IsMouseDown(ImGuiMouseButton_Left); }});
    steps.push_back({name + ": the sheet scrolled with it", {}, [=](App&, window::WindowContext&) {
                         SCOPED_TRACE(name);
                         if (area() == nullptr || bar->travel <= 0) {
                             ADD_FAILURE() << "the sheet closed or had no thumb";
                             return true;
                         }
                         const float expected = bar->drag / bar->travel * area()->ScrollMax.y;
                         EXPECT_NEAR(area()->Scroll.y - bar->scroll, expected, std::abs(expected) * 0.2f);
                         return true;
                     }});
    steps.push_back({name + " closes",
                     [](App& app, window::WindowContext&, window::FrameInput&) { app.sheet = Sheet::none(); },
                     [area](App&, window::WindowContext&) { return area() == nullptr; }});
}

// Every scroll bar is the list's: the help and settings sheets' bars are 8
// points wide at every scale, in the list's thumb colour in both themes, and
// a drag taken near the bar's edge, away from its middle line, scrolls the
// sheet.
TEST_F(MainWindowTest, TheSheetsScrollBarsAreTheListsAndDragOverTheirWholeWidth) {
    const std::vector<ScrollingSheet> sheets{
        {"help", Sheet::help(HelpTopic::HowItWorks), "/help-contents_"},
        {"settings", Sheet::settings(SettingsTab::General), "settings-scroll-General"},
    };
    std::deque<Step> steps;
    for (const float scale : {1.0f, 1.5f, 2.0f}) {
        steps.push_back(at_scale(scale));
        steps.push_back(smallest_window());
        for (const bool dark : {false, true}) {
            steps.push_back(theme(dark));
            for (const ScrollingSheet& sheet : sheets) {
                drag_sheet_bar(steps, sheet,
                               fmt::format("sheet-scroll-bar-{}-{}-x{}", sheet.name, dark ? "dark" : "light", scale));
            }
        }
    }
    run_steps(std::move(steps));
}

// Orange texts read at 4.5:1 as drawn: the strongest ink of the text, on
// its ground, is the darker orange of the light theme for the too-long title
// and a help link, and the lighter one of the dark theme for the chosen
// settings tile's name.
TEST_F(MainWindowTest, OrangeTextsAreDrawnInTheirTextColours) {
    struct Case {
        std::string name;
        bool dark;
        std::function<void(App&)> show;
        std::string text;
        ui::Color ui::Palette::*colour;
        ui::Color ui::Palette::*ground;
    };
    const std::vector<Case> cases{
        {"too-long title", false,
         [](App& app) {
             Job job = testing::make_job(1, JobState::Ready, testing::hd_video(3600));
             app.queue->jobs = std::vector<Job>{std::move(job)};
         },
         "Too long for", &ui::Palette::warning_text, &ui::Palette::surface},
        {"help link", false,
         [](App& app) {
             app.queue->jobs.clear();
             app.sheet = Sheet::help(HelpTopic::Destinations);
         },
         "theverge.com", &ui::Palette::accent_text, &ui::Palette::background},
        {"chosen settings tile", true, [](App& app) { app.sheet = Sheet::settings(SettingsTab::General); }, "General",
         &ui::Palette::accent_text, &ui::Palette::fill_hover},
    };
    const auto picture = std::make_shared<Picture>();
    const auto at = std::make_shared<ImVec2>();
    std::deque<Step> steps;
    for (const Case& c : cases) {
        steps.push_back(theme(c.dark));
        steps.push_back({c.name, [show = c.show](App& app, window::WindowContext&, window::FrameInput&) { show(app); },
                         [text = c.text, n = 0](App&, window::WindowContext&) mutable {
                             return painted_text(text).has_value() && ++n > 4;
                         }});
        steps.push_back({c.name + ": where", {}, [at, text = c.text](App&, window::WindowContext&) {
                             *at = *painted_text(text);
                             return true;
                         }});
        std::string file = "text-colour-" + c.name;
        std::replace(file.begin(), file.end(), ' ', '-');
        steps.push_back(take_picture(picture, file));
        steps.push_back({c.name + ": its ink", {}, [=](App&, window::WindowContext&) {
                             SCOPED_TRACE(c.name);
                             const Picture& pic = *picture;
                             const ui::Palette& palette = ui::palette_for(c.dark);
                             const Rgb ground = rgb_of(palette.*c.ground);
                             const Rgb strongest = strongest_ink(pic, *at, ground);
                             const ui::Color ink{static_cast<std::uint8_t>(strongest.r),
                                                 static_cast<std::uint8_t>(strongest.g),
                                                 static_cast<std::uint8_t>(strongest.b), 255};
                             EXPECT_GE(testing::contrast_ratio(ink, palette.*c.ground), 4.5)
                                 << text_of(strongest) << " on " << text_of(ground);
                             EXPECT_LE(distance(strongest, rgb_of(palette.*c.colour)), 10)
                                 << text_of(strongest) << " where " << text_of(rgb_of(palette.*c.colour))
                                 << " is wanted";
                             return true;
                         }});
        steps.push_back({c.name + " goes",
                         [](App& app, window::WindowContext&, window::FrameInput&) { app.sheet = Sheet::none(); },
                         [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; }});
    }
    run_steps(std::move(steps));
}

// Cards whose videos are already compact say so in grey; the status line
// says that every video is, in the bottom bar's grey, in both themes: not in
// the orange of a note it would send the user to look for.
TEST_F(MainWindowTest, TheStatusLineOfAlreadyCompactCards) {
    std::deque<Step> steps{
        {"two already compact cards",
         [](App& app, window::WindowContext&, window::FrameInput&) {
             for (std::uint64_t id = 1; id <= 2; ++id) {
                 Job job = ready_job(id, "/videos/lean " + std::to_string(id) + ".mp4");
                 job.info->video_bitrate = 40'000;
                 job.info->file_bytes = 160'000;
                 job.info->duration = 10;
                 job.destination = Destination::smaller(Codec::H264);
                 app.queue->jobs.push_back(std::move(job));
             }
         },
         [](App& app, window::WindowContext&) {
             return painted_text("Already compact").has_value() &&
                    painted_text(status_line(app)).has_value();
         }},
        settled(),
        {"the line", {}, [](App& app, window::WindowContext&) {
             // Said as it is, and painted whole.
             EXPECT_EQ(status_line(app), "Every video in the list is already compact.");
             EXPECT_TRUE(painted_text("Every video in the list is already compact.").has_value());
             return true;
         }},
    };
    // Each text's ink, read from the picture, on the ground it is drawn on.
    struct Case {
        std::string name;
        std::string text;
        ui::Color ui::Palette::*ground;
    };
    const std::vector<Case> cases{
        {"the status line", "Every video in the list is already compact.", &ui::Palette::bar},
        {"the card's note", "Already compact", &ui::Palette::surface},
    };
    const auto picture = std::make_shared<Picture>();
    const auto at = std::make_shared<ImVec2>();
    for (const bool dark : {false, true}) {
        steps.push_back(theme(dark));
        for (const Case& c : cases) {
            const std::string name = fmt::format("{} ({})", c.name, dark ? "dark" : "light");
            steps.push_back({name + ": where", {}, [at, text = c.text](App&, window::WindowContext&) {
                                 const std::optional<ImVec2> found = painted_text(text);
                                 if (found) *at = *found;
                                 return found.has_value();
                             }});
            steps.push_back(take_picture(picture));
            steps.push_back({name + ": its ink", {}, [=](App&, window::WindowContext&) {
                                 SCOPED_TRACE(name);
                                 const ui::Palette& palette = ui::palette_for(dark);
                                 const Rgb ground = rgb_of(palette.*c.ground);
                                 const Rgb strongest = strongest_ink(*picture, *at, ground);
                                 EXPECT_LE(distance(strongest, rgb_of(palette.text_secondary)), 10)
                                     << text_of(strongest) << " on " << text_of(ground) << " where "
                                     << text_of(rgb_of(palette.text_secondary)) << " is wanted";
                                 EXPECT_GT(distance(strongest, rgb_of(palette.warning_text)), 10)
                                     << text_of(strongest) << " is the orange of a note";
                                 return true;
                             }});
        }
    }
    add_picture(steps, "status-already-compact-light", false);
    add_picture(steps, "status-already-compact-dark", true);
    run_steps(std::move(steps));
}

// [SECTION] Hairlines, baselines, names and formats

// The characters one draw list painted, each byte with the quad of its
// glyph (in points).
std::pair<std::string, std::vector<ImRect>> list_quads(const ImDrawList* list) {
    std::map<std::pair<float, float>, std::pair<float, unsigned>> glyphs;
    for (const ImFont* face : ImGui::GetIO().Fonts->Fonts) {
        for (const ImFontGlyph& glyph : face->Glyphs) {
            if (glyph.Visible) glyphs[{glyph.U0, glyph.V0}] = {glyph.U1, glyph.Codepoint};
        }
    }
    std::string text;
    std::vector<ImRect> quads;
    const ImVector<ImDrawVert>& v = list->VtxBuffer;
    for (int k = 0; k + 3 < v.Size; ++k) {
        const auto found = glyphs.find({v[k].uv.x, v[k].uv.y});
        if (found == glyphs.end() || v[k + 1].uv.x != found->second.first || v[k + 1].uv.y != v[k].uv.y) continue;
        testing::append_utf8(text, found->second.second);
        quads.resize(text.size(), ImRect(v[k].pos, v[k + 2].pos));
        k += 3;
    }
    return {text, quads};
}

// The box around the glyphs of `text` (spaces aside) where the window whose
// name holds `part` painted it.
std::optional<ImRect> painted_box(std::string_view part, const std::string& text) {
    const ImGuiWindow* window = window_named(part);
    if (window == nullptr) return std::nullopt;
    const auto [drawn, quads] = list_quads(window->DrawList);
    const std::string wanted = testing::squeezed(text);
    const size_t at = drawn.find(wanted);
    if (at == std::string::npos) return std::nullopt;
    ImRect box = quads[at];
    for (size_t k = at; k < at + wanted.size(); ++k) box.Add(quads[k]);
    return box;
}

// The pixel row a label stands on, read from the picture: in the box around
// its glyphs, a pixel is ink when it is nearer the label's colour (the pixel
// farthest from the ground) than the ground (the colour at the box's
// corner); the baseline is the lowest row with at least a third as much
// ink as the fullest row. A descender's few pixels below it and the faint
// overshoot of round letters do not count.
int baseline_row(const Picture& picture, const ImRect& box) {
    const int left = picture.pixel(box.Min.x) - 1;
    const int right = picture.pixel(box.Max.x) + 1;
    const int top = picture.pixel(box.Min.y) - 1;
    const int bottom = picture.pixel(box.Max.y) + 1;
    const Rgb ground = picture.at(left, top);
    int strongest = 0;
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) strongest = std::max(strongest, distance(picture.at(x, y), ground));
    }
    std::vector<int> ink(static_cast<size_t>(bottom - top + 1), 0);
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            if (2 * distance(picture.at(x, y), ground) > strongest) ++ink[static_cast<size_t>(y - top)];
        }
    }
    const int fullest = *std::max_element(ink.begin(), ink.end());
    int row = -1;
    for (int y = top; y <= bottom; ++y) {
        if (fullest > 0 && 3 * ink[static_cast<size_t>(y - top)] >= fullest) row = y;
    }
    return row;
}

// At every scale the three hairlines of the edge panels (under the top
// bar, under the destination panel, over the bottom bar) are alike: as many
// whole pixel rows of the border colour as every 1-point outline, between
// the unblended fills of the panels they part. And every label of the bottom
// bar (the folder pill, the two segments, the status line, Make It Fit)
// stands on one pixel row, read from the picture.
TEST_F(MainWindowTest, EdgePanelHairlinesAreAlikeAndTheBottomBarHasOneBaselineAtEveryScale) {
    const auto picture = std::make_shared<Picture>();
    std::vector<std::string> table;
    std::deque<Step> steps{
        ready_card(),
    };
    for (const float scale : {1.0f, 1.5f, 2.0f}) {
        steps.push_back(at_scale(scale));
        steps.push_back(usual_size());
        steps.push_back(settled());
        for (const bool dark : {false, true}) {
            steps.push_back(theme(dark));
            steps.push_back(take_picture(picture, fmt::format("edges-x{}-{}", scale, dark ? "dark" : "light")));
            steps.push_back({"the hairlines and the baselines", {}, [&table, picture, scale, dark](App& app,
                                                                                                  window::WindowContext&) {
                                 SCOPED_TRACE(fmt::format("scale {} {}", scale, dark ? "dark" : "light"));
                                 const ui::Palette& p = ui::current_palette();
                                 const std::string head = fmt::format("x{} {:<5} ", scale, dark ? "dark" : "light");
                                 // Crossed downward from 3 points above each line, at both
                                 // ends of the window (inside every panel's margins).
                                 const struct {
                                     const char* what;
                                     float line;  // where the line is, in points
                                     Rgb before, after;
                                 } lines[] = {
                                     {"top bar's hairline", window_named("top-panel")->Rect().Max.y, rgb_of(p.bar),
                                      rgb_of(p.surface)},
                                     {"destination's hairline", window_named("destination-panel")->Rect().Max.y,
                                      rgb_of(p.surface), rgb_of(p.background)},
                                     {"bottom bar's hairline", window_named("bottom-panel")->Rect().Min.y,
                                      rgb_of(p.background), rgb_of(p.bar)},
                                 };
                                 std::vector<int> thickness;
                                 for (const auto& line : lines) {
                                     for (const float x : {1.0f, ImGui::GetMainViewport()->Size.x - 2}) {
                                         table.push_back(head + expect_outline(*picture, line.what, {x, line.line - 3},
                                                                               line.before, rgb_of(p.border),
                                                                               line.after));
                                         thickness.push_back(
                                             find_edge(*picture, picture->pixel(x), picture->pixel(line.line - 3), 0, 1,
                                                       static_cast<int>(10 * scale), rgb_of(p.border))
                                                 .pixels);
                                     }
                                 }
                                 EXPECT_EQ(std::count(thickness.begin(), thickness.end(), thickness.front()),
                                           static_cast<long>(thickness.size()))
                                     << "hairlines of different thickness";

                                 const std::string labels[] = {"Save next to the original", "1 at a time",
                                                               "2 at a time", status_line(app), "Make It Fit"};
                                 std::string rows = head + "bottom bar baselines:";
                                 std::optional<int> first;
                                 for (const std::string& label : labels) {
                                     const std::optional<ImRect> box = painted_box("bottom-panel", label);
                                     if (!box) {
                                         ADD_FAILURE() << label << " is not in the bottom bar";
                                         continue;
                                     }
                                     const int row = baseline_row(*picture, *box);
                                     rows += fmt::format(" {} ({})", row, label);
                                     if (!first) first = row;
                                     EXPECT_EQ(row, *first) << label << " stands on another row than "
                                                            << labels[0];
                                 }
                                 table.push_back(rows);
                                 return true;
                             }});
        }
    }
    run_steps(std::move(steps));
    for (const std::string& row : table) std::cout << row << '\n';
}

// A card for a file named in Japanese and one named in Chinese draws the
// names' own glyphs, taken from a font the system has for them, not the
// "?" of a character no font of the program holds; each glyph leaves ink
// in the picture. Needs a font with these characters (fonts-noto-cjk).
TEST_F(MainWindowTest, NamesInJapaneseAndChineseAreDrawnInTheirOwnCharacters) {
    const std::string japanese = "夏休みの思い出.mp4";
    const std::string chinese = "我们的旅行.mp4";
    // 夏休みの思い出 我们的旅行
    const testing::CommandResult found =
        testing::run_command({"fc-list", ":charset=590f 4f11 307f 306e 601d 3044 51fa 6211 4eec 7684 65c5 884c", "file"});
    ASSERT_EQ(found.exit_code, 0) << "fontconfig's fc-list could not run (install fontconfig)";
    if (found.output.empty()) {
        GTEST_SKIP() << "fontconfig finds no font with these Japanese and Chinese characters (install fonts-noto-cjk)";
    }
    const auto picture = std::make_shared<Picture>();
    std::deque<Step> steps{
        {"two cards",
         [&](App& app, window::WindowContext&, window::FrameInput&) {
             app.queue->jobs = std::vector<Job>{ready_job(1, "/videos/" + japanese), ready_job(2, "/videos/" + chinese)};
         },
         [](App&, window::WindowContext&) { return first_card().GetWidth() > 100; }},
        settled(),
        wait_frames(3),
        take_picture(picture, "names-in-cjk"),
        {"the names", {}, [&](App&, window::WindowContext&) {
             const ImGuiWindow* list = window_named("job-list-scroll");
             const auto [drawn, quads] = list_quads(list->DrawList);
             for (const std::string& name : {japanese, chinese}) {
                 const size_t at = drawn.find(name);
                 EXPECT_NE(at, std::string::npos) << name << " is not drawn; the list shows " << drawn;
                 if (at == std::string::npos) continue;
                 // Each character's glyph (three bytes each) has ink.
                 for (size_t k = at; k < at + name.find('.'); k += 3) {
                     const ImRect& quad = quads[k];
                     const std::optional<std::array<int, 4>> ink =
                         ink_box(*picture,
                                 {picture->pixel(quad.Min.x), picture->pixel(quad.Min.y), picture->pixel(quad.Max.x),
                                  picture->pixel(quad.Max.y)},
                                 rgb_of(ui::current_palette().surface));
                     EXPECT_TRUE(ink) << name.substr(k - at, 3) << " of " << name << " left no ink";
                 }
             }
             return true;
         }},
    };
    run_steps(std::move(steps));
}

// DV and ProRes clips, made by the ffmpeg tool and probed as the window
// probes every file it is given, show "DV" and "ProRes" on their cards
// where other cards say "H.264".
TEST_F(MainWindowTest, CardsNameDvAndProResAsPeopleKnowThem) {
    const fs::path folder = make_folder("videos");
    const std::vector<std::string> picture_input = {"-f", "lavfi", "-t", "1", "-i", "testsrc=size=720x480:rate=30000/1001"};
    auto encoded = [&](std::vector<std::string> encode) {
        std::vector<std::string> arguments = picture_input;
        arguments.insert(arguments.end(), encode.begin(), encode.end());
        return arguments;
    };
    const std::vector<fs::path> paths = {
        testing::ffmpeg_file(folder, "tape.mov", encoded({"-c:v", "dvvideo", "-pix_fmt", "yuv411p"})),
        testing::ffmpeg_file(folder, "edit.mov", encoded({"-c:v", "prores_ks", "-pix_fmt", "yuv422p10le"})),
    };
    std::deque<Step> steps{
        {"both cards read", {}, [](App& app, window::WindowContext&) {
             return app.queue->jobs.size() == 2 &&
                    std::all_of(app.queue->jobs.begin(), app.queue->jobs.end(),
                                [](const Job& job) { return job.state() != JobState::Reading; });
         }},
        settled(),
        wait_frames(2),
        {"the formats", {}, [](App& app, window::WindowContext&) {
             for (const Job& job : app.queue->jobs) EXPECT_TRUE(job.info) << job.input << ": " << job.error.value_or("");
             const std::string drawn = list_text(window_named("job-list-scroll")->DrawList);
             EXPECT_TRUE(testing::shows(drawn, "· DV ·")) << drawn;
             EXPECT_TRUE(testing::shows(drawn, "· ProRes ·")) << drawn;
             return true;
         }},
    };
    run_steps(std::move(steps), paths);
}

// [SECTION] Names in every writing system

const std::string kHebrewName = "חופשה בים המלח.mp4";
const std::string kArabicName = "عطلة على الشاطئ 2024.mp4";
const std::string kMixedName = "mixed English עברית and العربية 123.mp4";
const std::string kEmojiName = "party \U0001F389 cake \U0001F382 2024.mp4";
constexpr ui::TextFont kCardTitle{15, ui::FontFamily::Semibold};
constexpr ui::TextFont kBodyFont{14, ui::FontFamily::Proportional};  // hover texts

// A glyph of the shaped texts as a draw list painted it.
struct ShapedQuad {
    ui::AtlasGlyphId id;
    ImRect rect;
};

std::vector<ShapedQuad> shaped_quads(const ImDrawList* list) {
    std::vector<ShapedQuad> quads;
    const ImVector<ImDrawVert>& v = list->VtxBuffer;
    for (int k = 0; k + 3 < v.Size; ++k) {
        if (const std::optional<ui::AtlasGlyphId> id = ui::shaped_glyph_at(v[k].uv, v[k + 2].uv)) {
            quads.push_back({*id, ImRect(v[k].pos, v[k + 2].pos)});
            k += 3;
        }
    }
    return quads;
}

// Where a window painted a laid-out line: its glyphs that leave ink, in the
// line's order, as one run of the window's shaped quads; none when no
// window shows it.
std::optional<std::vector<ShapedQuad>> painted_line(const ui::ShapedLine& line) {
    std::vector<ui::AtlasGlyphId> wanted;
    for (const ui::ShapedGlyph& glyph : line.glyphs) {
        const ui::FaceSource* source = ui::shaping_face(glyph.face);
        if (glyph.face == ui::kBoxFace || (source != nullptr && testing::glyph_has_ink(*source, glyph.glyph))) {
            wanted.push_back({glyph.face, glyph.glyph, false});
        }
    }
    const auto same = [](const ShapedQuad& quad, const ui::AtlasGlyphId& id) {
        return quad.id.face == id.face && quad.id.glyph == id.glyph;
    };
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (!window->Active || window->Hidden) continue;
        const std::vector<ShapedQuad> quads = shaped_quads(window->DrawList);
        const auto at = std::search(quads.begin(), quads.end(), wanted.begin(), wanted.end(), same);
        if (!wanted.empty() && at != quads.end()) {
            return std::vector<ShapedQuad>(at, at + static_cast<std::ptrdiff_t>(wanted.size()));
        }
    }
    return std::nullopt;
}

// The painted line of the frame whose text is `text` (or holds it, when
// `whole` is false), in `font`.
std::optional<ui::PaintedLine> painted_with(const std::vector<ui::PaintedLine>& lines, const ui::TextFont& font,
                                            std::string_view text, bool whole = true) {
    for (const ui::PaintedLine& line : lines) {
        const bool matches = whole ? line.text == text : line.text.find(text) != std::string::npos;
        if (matches && line.font == font) return line;
    }
    return std::nullopt;
}

// The frame's painted line for `text` is on screen glyph for glyph and laid
// out as FriBidi and HarfBuzz lay it out; gives its quads.
std::vector<ShapedQuad> expect_drawn_as_written(const std::vector<ui::PaintedLine>& lines, const ui::TextFont& font,
                                                std::string_view text, int joined_at_least, bool whole = true) {
    SCOPED_TRACE(std::string(text));
    const std::optional<ui::PaintedLine> line = painted_with(lines, font, text, whole);
    EXPECT_TRUE(line) << "not painted as a shaped line";
    if (!line) return {};
    const std::optional<std::vector<ShapedQuad>> quads = painted_line(line->line);
    EXPECT_TRUE(quads) << "its glyphs are not on screen in its order";
    EXPECT_GE(testing::expect_laid_out_as_fribidi_and_harfbuzz(line->line, line->text), joined_at_least)
        << "Arabic letters are not joined";
    return quads.value_or(std::vector<ShapedQuad>{});
}

// Pixels of the picture inside a painted quad whose colour channels differ
// widely: an emoji's colours, where text has one colour.
int colourful_pixels(const Picture& picture, const ImRect& quad) {
    int count = 0;
    for (int y = picture.pixel(quad.Min.y); y < picture.pixel(quad.Max.y); ++y) {
        for (int x = picture.pixel(quad.Min.x); x < picture.pixel(quad.Max.x); ++x) {
            const Rgb p = picture.at(x, y);
            if (std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 60) ++count;
        }
    }
    return count;
}

// Cards named in Hebrew, in Arabic, in both among English, and with emoji,
// at scales 1 and 2: each name is drawn in the bidirectional algorithm's
// order with its Arabic letters joined, as FriBidi and HarfBuzz lay it out,
// glyph for glyph on screen, and the emoji in their colours. Pictures of the
// four cards at each scale are kept beside the test results.
TEST_F(MainWindowTest, NamesWrittenRightToLeftAndEmojiAreDrawnAsTheirReadersWriteThem) {
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(std::string("scale ") + scale);
        testing::ScopedEnv scaled("TAMSEL_SCALE", scale);
        const auto picture = std::make_shared<Picture>();
        std::deque<Step> steps{
            {"four cards",
             [&](App& app, window::WindowContext&, window::FrameInput&) {
                 app.queue->jobs = std::vector<Job>{ready_job(1, "/videos/" + kHebrewName), ready_job(2, "/videos/" + kArabicName),
                                    ready_job(3, "/videos/" + kMixedName), ready_job(4, "/videos/" + kEmojiName)};
                 ui::record_painted_lines(true);
             },
             [](App&, window::WindowContext&) { return first_card().GetWidth() > 100; }},
            settled(),
            wait_frames(3),
            take_picture(picture, fmt::format("names-right-to-left-and-emoji-scale-{}", scale)),
            {"the names",
             [](App&, window::WindowContext&, window::FrameInput&) { ui::take_painted_lines(); },
             [&](App&, window::WindowContext&) {
                 const std::vector<ui::PaintedLine> lines = ui::take_painted_lines();
                 // The titles keep their weight through the right-to-left
                 // letters: every glyph on screen is from a bold face.
                 for (const auto& [name, joined] :
                      {std::pair{kHebrewName, 0}, std::pair{kArabicName, 8}, std::pair{kMixedName, 4}}) {
                     for (const ShapedQuad& quad : expect_drawn_as_written(lines, kCardTitle, name, joined)) {
                         const ui::FaceSource* source = ui::shaping_face(quad.id.face);
                         EXPECT_NE(source, nullptr);
                         if (source == nullptr) continue;
                         EXPECT_GE(testing::face_weight(*source), 600)
                             << name << ": a glyph is drawn from a face of weight " << testing::face_weight(*source);
                     }
                 }
                 int emoji = 0;
                 for (const ShapedQuad& quad : expect_drawn_as_written(lines, kCardTitle, kEmojiName, 0)) {
                     if (!quad.id.colour) continue;
                     ++emoji;
                     EXPECT_GT(colourful_pixels(*picture, quad.rect), 10) << "an emoji is drawn without its colours";
                 }
                 EXPECT_EQ(emoji, 2) << "the emoji are not drawn from a colour face";
                 ui::record_painted_lines(false);
                 return true;
             }},
        };
        run_steps(std::move(steps));
    }
}

// A name written right to left keeps its order and joined letters wherever
// the window shows it: the trim sheet's title, a toast, the hover text of
// its card and the "Saved as" line of a finished copy.
TEST_F(MainWindowTest, NamesAreDrawnAsTheirReadersWriteThemWhereverTheyAppear) {
    const std::string toast_title = "Copied “" + kArabicName + "”";
    const std::string hover = "/videos/" + kHebrewName;
    ImVec2 title_centre;
    std::deque<Step> steps{
        {"the trim sheet",
         [&](App& app, window::WindowContext&, window::FrameInput&) {
             app.queue->jobs = std::vector<Job>{ready_job(1, hover)};
             app.sheet = Sheet::trim(1);
             ui::record_painted_lines(true);
         },
         [](App& app, window::WindowContext&) { return app.ui.trim_editor != nullptr; }},
        wait_frames(4),
        {"its title",
         [](App&, window::WindowContext&, window::FrameInput&) { ui::take_painted_lines(); },
         [&](App&, window::WindowContext&) {
             expect_drawn_as_written(ui::take_painted_lines(), {17, ui::FontFamily::Semibold},
                                     "Trim “" + name_in_sentence(kHebrewName) + "”", 0);
             return true;
         }},
        {"the sheet closes and a toast comes",
         [&](App& app, window::WindowContext&, window::FrameInput&) {
             app.sheet = Sheet::none();
             app.ui.trim_editor.reset();
             Toast toast = info_toast("copied", toast_title, "Paste it into a chat, a mail or a File Explorer window.");
             toast.created += std::chrono::minutes(5);
             push_toast(app.toasts, std::move(toast));
         },
         [](App&, window::WindowContext&) { return window_named("##toast-stack") != nullptr; }},
        wait_frames(4),
        {"its title",
         [](App&, window::WindowContext&, window::FrameInput&) { ui::take_painted_lines(); },
         [&](App& app, window::WindowContext&) {
             expect_drawn_as_written(ui::take_painted_lines(), {14, ui::FontFamily::Semibold}, toast_title, 8);
             app.toasts.clear();
             return true;
         }},
        {"the card's name",
         [](App&, window::WindowContext&, window::FrameInput&) { ui::take_painted_lines(); },
         [&](App&, window::WindowContext&) {
             const std::vector<ShapedQuad> quads =
                 expect_drawn_as_written(ui::take_painted_lines(), kCardTitle, kHebrewName, 0);
             if (quads.empty()) return true;
             title_centre = quads.front().rect.GetCenter();
             return true;
         }},
        move_pointer("onto the name", [&] { return title_centre; }),
        {"its hover text", {},
         [&](App&, window::WindowContext&) { return shown_window(ImGuiWindowFlags_Tooltip) != nullptr; }},
        wait_frames(2),
        {"drawn",
         [](App&, window::WindowContext&, window::FrameInput&) { ui::take_painted_lines(); },
         [&](App&, window::WindowContext&) {
             expect_drawn_as_written(ui::take_painted_lines(), kBodyFont, hover, 0);
             return true;
         }},
        {"a finished copy",
         [&](App& app, window::WindowContext&, window::FrameInput& input) {
             input.events.push_back(window::InputEvent::pointer_moved({2, 2}));
             app.queue->jobs = std::vector<Job>{testing::done_job(1, "/videos/copies/" + kMixedName)};
         },
         [](App&, window::WindowContext&) { return first_card().GetWidth() > 100; }},
        wait_frames(4),
        {"its Saved as line",
         [](App&, window::WindowContext&, window::FrameInput&) { ui::take_painted_lines(); },
         [&](App&, window::WindowContext&) {
             expect_drawn_as_written(ui::take_painted_lines(), {12, ui::FontFamily::Proportional}, "العربية", 4,
                                     false);
             ui::record_painted_lines(false);
             return true;
         }},
    };
    run_steps(std::move(steps));
}

// Three videos named in Japanese, Hebrew and Arabic are dropped on a window
// that has settled, and every frame it shows is read, from its first on:
// none shows a "?" or a box in the list, as no name is drawn before the
// glyphs a font of the machine has for it are baked, and the names come
// whole.
TEST_F(MainWindowTest, NoFrameShowsAQuestionMarkForACharacterAFontHas) {
    const fs::path folder = make_folder("videos");
    const std::vector<std::string> names = {"夏休みの思い出.mp4", kHebrewName, kArabicName};
    std::vector<fs::path> paths;
    for (const std::string& name : names) {
        paths.push_back(folder / name);
        std::ofstream(paths.back()) << "not a video";
    }
    struct Seen {
        std::vector<std::uint64_t> frames;
        int complete = 0;
    };
    const auto seen = std::make_shared<Seen>();
    // Every frame's picture is taken: only the frames shown are.
    const auto check_shown_frame = [seen, names](window::WindowContext& context) {
        context.screenshot([seen, names, &context](window::RgbaImage) {
            seen->frames.push_back(context.shown_frames());
            const ImGuiWindow* list = window_named("job-list-scroll");
            if (list == nullptr) return;
            const auto [drawn, quads] = list_quads(list->DrawList);
            EXPECT_EQ(drawn.find('?'), std::string::npos)
                << "frame " << context.shown_frames() << " shows \"?\": " << drawn;
            int boxes = 0;
            for (const ShapedQuad& quad : shaped_quads(list->DrawList)) boxes += quad.id.face == ui::kBoxFace ? 1 : 0;
            const ImVector<ImDrawVert>& v = list->DrawList->VtxBuffer;
            for (const ImFont* face : ImGui::GetIO().Fonts->Fonts) {
                const ImFontGlyph& box = *face->FallbackGlyph;
                for (int k = 0; k + 2 < v.Size; ++k) {
                    boxes += v[k].uv.x == box.U0 && v[k].uv.y == box.V0 && v[k + 2].uv.x == box.U1 &&
                                     v[k + 2].uv.y == box.V1
                                 ? 1
                                 : 0;
                }
            }
            EXPECT_EQ(boxes, 0) << "frame " << context.shown_frames() << " shows a box";
            const bool whole = drawn.find(testing::squeezed(names[0])) != std::string::npos &&
                               painted_line(ui::laid_out_line(kCardTitle, names[1]).value_or(ui::ShapedLine{})) &&
                               painted_line(ui::laid_out_line(kCardTitle, names[2]).value_or(ui::ShapedLine{}));
            seen->complete += whole ? 1 : 0;
        });
    };
    std::deque<Step> steps{
        {"the window settles", {},
         [check_shown_frame, n = 0](App&, window::WindowContext& context) mutable {
             check_shown_frame(context);
             return ++n > 6;
         }},
        {"three videos dropped",
         [paths](App&, window::WindowContext&, window::FrameInput& input) {
             for (const fs::path& path : paths) input.dropped_files.push_back({path});
         },
         [seen, check_shown_frame](App&, window::WindowContext& context) {
             check_shown_frame(context);
             return seen->complete >= 3;
         }},
    };
    run_steps(std::move(steps));
    ASSERT_FALSE(seen->frames.empty());
    EXPECT_EQ(seen->frames.front(), 0u) << "the first frame shown was not read";
}

}  // namespace
}  // namespace tamsel
