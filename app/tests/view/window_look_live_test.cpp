// The window's popups, lines, scroll bar and toasts as the real window draws
// them on an X display of its own: hover texts and the card's menu in the
// popup frame, the panels' hairlines, cards that keep their width when the
// list scrolls, and toasts that wait behind an open sheet. Pictures of these
// states are kept beside the test results.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <map>

#include "live_support.h"
#include "ui/widgets.h"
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
         [](App& app, window::WindowContext&, window::FrameInput&) { app.queue->jobs = {ready_job(1, kLongPath)}; },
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
        steps.back().timeout = 10;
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
             app.queue->jobs = {std::move(job)};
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
             app.queue->jobs = {ready_job(1, "/videos/clip 1.mp4")};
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
    steps.push_back({"Esc closes the sheet",
                     [](App&, window::WindowContext&, window::FrameInput& input) {
                         testing::press_key(input, Key::Escape);
                     },
                     [&](App& app, window::WindowContext&) {
                         closed = Clock::now();
                         return app.sheet.kind == Sheet::Kind::None;
                     }});
    steps.push_back({"the toast shows", {},
                     [&](App& app, window::WindowContext&) { return app.toasts.size() == 1 && stack() != nullptr; },
                     5});
    add_picture(steps, "toast-after-settings-light", false);
    steps.push_back({"and goes after the rest of its life", {},
                     [](App& app, window::WindowContext&) { return app.toasts.empty(); }, 10});
    run_steps(std::move(steps));
    EXPECT_GE(Clock::now() - closed, std::chrono::milliseconds(900)) << "it kept its second";
}

}  // namespace
}  // namespace tamsel
