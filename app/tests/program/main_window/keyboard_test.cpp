// The main window from the keyboard alone, in the real window on an X
// display of its own: Tab and Shift+Tab go through every control in reading
// order, Space and Enter press the control that shows the focus ring, a text
// field edits when Tab reaches it, and an open sheet keeps Tab to itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "job_states.h"
#include "driver.h"
#include "media/av_helpers.h"
#include "media/clip.h"
#include "state/toasts.h"
#include "ui/anchors.h"
#include "ui/focus.h"
#include "ui/theme.h"
#include "view/job_list.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::MainWindowTest;
using testing::press_key;
using testing::run_steps;
using testing::Step;
using window::Key;

using Check = std::function<bool(App&, window::WindowContext&)>;

Check after_frames(int count) {
    return [count, n = 0](App&, window::WindowContext&) mutable { return ++n > count; };
}

std::string focus_text() { return ui::keyboard_focus_name().value_or("(nothing)"); }

// One Tab (Shift+Tab when `backwards`); the control it reached is added to
// `reached`. The key is acted upon in the frame that gets it.
Step tab(std::vector<std::string>& reached, bool backwards = false) {
    return {backwards ? "Shift+Tab" : "Tab",
            [backwards](App&, window::WindowContext&, window::FrameInput& input) {
                press_key(input, Key::Tab, {.shift = backwards});
            },
            [&reached, n = 0](App&, window::WindowContext&) mutable {
                if (++n < 3) return false;
                reached.push_back(focus_text());
                return true;
            }};
}

// Tab until `name` shows the focus (at most `limit` presses).
void tab_to(std::deque<Step>& steps, const std::string& name, int limit = 30) {
    for (int i = 0; i < limit; ++i) {
        steps.push_back({"Tab toward " + name,
                         [name](App&, window::WindowContext&, window::FrameInput& input) {
                             if (focus_text() != name) press_key(input, Key::Tab);
                         },
                         after_frames(2)});
    }
    steps.push_back({name + " has the focus", {}, [name](App&, window::WindowContext&) {
                         EXPECT_EQ(focus_text(), name);
                         return true;
                     }});
}

// Whether this frame painted the focus ring's colour so far.
bool ring_painted() {
    const ImU32 ring = ui::current_palette().accent.scaled(0.85f).to_imgui();
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (!window->Active || window->Hidden) continue;
        for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
            if (v.col == ring) return true;
        }
    }
    return false;
}

bool editing() { return ImGui::GetCurrentContext()->ActiveId != 0; }

// The window with one video in the list (its card "Ready"), Discord Free
// chosen, at 880 points: every control, top bar to bottom bar.
const std::vector<std::string> kReadingOrder = {
    // top bar
    "Add videos", "Settings (Ctrl+,)", "Help (F1)",
    // destination panel: the tiles, then Discord's tiers
    "Discord", "Email", "WhatsApp", "Custom size", "Smaller", "Free · 20 MB", "Nitro Basic · 50 MB", "Nitro · 1 GB",
    // the card: its destination, its action, its remove button
    "Discord · 20 MB", "Trim…", "Remove from the list",
    // bottom bar
    "Save next to the original", "1 at a time", "2 at a time", "Make It Fit"};

TEST_F(MainWindowTest, TabWalksEveryControlInReadingOrder) {
    const fs::path clips = make_folder("clips");
    set_up_ffmpeg_log();
    ASSERT_TRUE(write_test_clip(clips / "a.mp4", {0.5, 320, 180, 30, 2'000'000, true, false}));
    const fs::path pictures = fs::path(TAMSEL_ARTIFACTS) / "main_window";
    fs::create_directories(pictures);

    std::vector<std::string> forward;
    std::vector<std::string> backward;
    std::vector<std::string> in_sheet;
    int written = 0;
    std::deque<Step> steps;
    steps.push_back({"the clip is read", {}, [](App& app, window::WindowContext&) {
                         return app.queue->jobs.size() == 1 && app.queue->jobs[0].state() == JobState::Ready;
                     }});
    steps.push_back({"settle", {}, after_frames(3)});
    steps.push_back({"the order", {}, [](App&, window::WindowContext&) {
                         EXPECT_EQ(ui::tab_order(), kReadingOrder);
                         return true;
                     }});
    // Once round and one further, to see it wrap; then back again.
    for (std::size_t i = 0; i <= kReadingOrder.size(); ++i) steps.push_back(tab(forward));
    for (std::size_t i = 0; i <= kReadingOrder.size(); ++i) steps.push_back(tab(backward, true));
    steps.push_back({"the walks", {}, [&](App&, window::WindowContext&) {
                         std::vector<std::string> round = kReadingOrder;
                         round.push_back(kReadingOrder.front());
                         EXPECT_EQ(forward, round);
                         std::vector<std::string> back(kReadingOrder.rbegin(), kReadingOrder.rend());
                         back.push_back(kReadingOrder.back());
                         EXPECT_EQ(backward, back);
                         return true;
                     }});

    // The ring on a card's button, in both themes.
    tab_to(steps, "Trim…");
    for (const bool dark : {false, true}) {
        const std::string name = std::string("focus-ring-card-") + (dark ? "dark" : "light");
        steps.push_back({name, [dark](App& app, window::WindowContext&, window::FrameInput&) {
                             app.appearance_override = dark ? AppearanceOverride::Dark : AppearanceOverride::Light;
                         },
                         [dark](App&, window::WindowContext&) {
                             return ui::current_style().dark == dark && focus_text() == "Trim…" && ring_painted();
                         }});
        steps.push_back({name + " taken",
                         [&written, path = pictures / (name + ".png")](App&, window::WindowContext& context,
                                                                         window::FrameInput&) {
                             context.screenshot([&written, path](window::RgbaImage image) {
                                 if (window::write_png(path, image)) ++written;
                             });
                         },
                         after_frames(1)});
    }

    // Enter on the card's destination opens its menu; Tab then goes through
    // the menu's rows only, and Enter chooses one.
    tab_to(steps, "Discord · 20 MB");
    steps.push_back({"Enter on the card's destination",
                     [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::Enter); },
                     [](App&, window::WindowContext&) {
                         const std::vector<std::string> order = ui::tab_order();
                         return std::find(order.begin(), order.end(), "Email · 18 MB") != order.end();
                     }});
    steps.push_back({"only the menu's rows", {}, [](App&, window::WindowContext&) {
                         for (const std::string& name : ui::tab_order()) {
                             EXPECT_EQ(std::count(kReadingOrder.begin(), kReadingOrder.end(), name) > 0,
                                       name == "Discord · 20 MB")
                                 << name;
                         }
                         return true;
                     }});
    tab_to(steps, "Email · 18 MB", 10);
    steps.push_back({"Enter on Email",
                     [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::Enter); },
                     [](App& app, window::WindowContext&) {
                         return app.queue->jobs[0].destination == Destination::email() &&
                                ui::tab_order().size() == kReadingOrder.size();
                     }});

    // Space presses the focused tile; Enter the focused segment, and starts
    // no copy while a control has the focus.
    tab_to(steps, "Email");
    steps.push_back({"Space on Email", [](App&, window::WindowContext&, window::FrameInput& input) {
                         press_key(input, Key::Space);
                     },
                     [](App& app, window::WindowContext&) { return app.queue->destination == Destination::email(); }});
    tab_to(steps, "2 at a time");
    steps.push_back({"Enter on 2 at a time",
                     [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::Enter); },
                     [](App& app, window::WindowContext&) { return app.queue->concurrency == 2; }});
    steps.push_back({"no copy was started", {}, [n = 0](App& app, window::WindowContext&) mutable {
                         EXPECT_EQ(app.queue->jobs[0].state(), JobState::Ready);
                         return ++n > 5;
                     }});

    // The size field takes the keyboard when Tab reaches it, and lets go of
    // it on the next Tab.
    tab_to(steps, "Custom size");
    steps.push_back({"Space on Custom size", [](App&, window::WindowContext&, window::FrameInput& input) {
                         press_key(input, Key::Space);
                     },
                     [](App& app, window::WindowContext&) {
                         return app.queue->destination.kind == Destination::Kind::Custom;
                     }});
    tab_to(steps, "Minus");
    std::vector<std::string> around_field;
    steps.push_back(tab(around_field));
    steps.push_back({"the field edits", {}, [](App&, window::WindowContext&) { return editing(); }});
    steps.push_back({"12 typed over the selected size",
                     [](App&, window::WindowContext&, window::FrameInput& input) {
                         for (const char32_t c : std::u32string(U"12")) {
                             input.events.push_back(window::InputEvent::text_input(c));
                         }
                     },
                     [](App& app, window::WindowContext&) { return app.queue->destination == Destination::custom(12); }});
    steps.push_back(tab(around_field));
    steps.push_back({"the field let go", {}, [](App&, window::WindowContext&) { return !editing(); }});
    steps.push_back(tab(around_field, true));
    steps.push_back({"the field edits again", {}, [&](App&, window::WindowContext&) {
                         EXPECT_EQ(around_field,
                                   (std::vector<std::string>{"custom-size", "Plus", "custom-size"}));
                         return editing();
                     }});

    // Enter on Settings opens the sheet; Tab then stays in it.
    tab_to(steps, "Settings (Ctrl+,)");
    steps.push_back({"Enter on Settings",
                     [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::Enter); },
                     [](App& app, window::WindowContext&) { return app.sheet.kind == Sheet::Kind::Settings; }});
    steps.push_back({"settle", {}, [&, n = 0](App&, window::WindowContext&) mutable {
                         if (++n < 3) return false;
                         in_sheet.push_back(focus_text());  // where the sheet put the focus as it opened
                         return true;
                     }});
    for (int i = 0; i < 14; ++i) steps.push_back(tab(in_sheet));
    steps.push_back({"Tab stayed in the sheet", {}, [&](App& app, window::WindowContext&) {
                         EXPECT_EQ(app.sheet.kind, Sheet::Kind::Settings);
                         const std::vector<std::string> sheet_order = ui::tab_order();
                         if (sheet_order.empty()) {
                             ADD_FAILURE() << "no control in the sheet";
                             return true;
                         }
                         EXPECT_EQ(sheet_order.front(), "General");
                         EXPECT_EQ(sheet_order.back(), "Done");
                         const std::set<std::string> main(kReadingOrder.begin(), kReadingOrder.end());
                         EXPECT_GT(in_sheet.size(), sheet_order.size() + 1) << "once round the sheet";
                         for (std::size_t i = 1; i < in_sheet.size(); ++i) {
                             const auto from = std::find(sheet_order.begin(), sheet_order.end(), in_sheet[i - 1]);
                             const std::string expected =
                                 from == sheet_order.end() || from + 1 == sheet_order.end() ? sheet_order.front()
                                                                                            : *(from + 1);
                             EXPECT_EQ(in_sheet[i], expected) << "after " << in_sheet[i - 1];
                             EXPECT_FALSE(main.contains(in_sheet[i])) << in_sheet[i];
                         }
                         return true;
                     }});
    run_steps(std::move(steps), {clips / "a.mp4"});
    EXPECT_EQ(written, 2);
}

// A control out of view in the scrolling list comes into view when Tab
// reaches it.
TEST_F(MainWindowTest, TabScrollsTheListToTheFocusedControl) {
    const fs::path clips = make_folder("clips");
    set_up_ffmpeg_log();
    std::vector<fs::path> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back(clips / ("clip" + std::to_string(i) + ".mp4"));
        ASSERT_TRUE(write_test_clip(paths.back(), {0.5, 320, 180, 30, 2'000'000, true, false}));
    }
    const auto list_area = [] {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (window->Active && std::string_view(window->Name).find("job-list-scroll") != std::string_view::npos) {
                return window;
            }
        }
        return static_cast<ImGuiWindow*>(nullptr);
    };
    std::vector<std::string> reached;
    std::deque<Step> steps;
    steps.push_back({"the clips are read", {}, [](App& app, window::WindowContext&) {
                         return app.queue->jobs.size() == 6 &&
                                std::all_of(app.queue->jobs.begin(), app.queue->jobs.end(),
                                            [](const Job& job) { return job.state() == JobState::Ready; });
                     }});
    steps.push_back({"the list starts at the top", {}, [&](App&, window::WindowContext&) {
                         const ImGuiWindow* area = list_area();
                         return area != nullptr && area->Scroll.y == 0 && area->ScrollMax.y > 0;
                     }});
    // Back past the bottom bar's four controls and the last card's remove
    // button to its Trim button.
    for (int i = 0; i < 6; ++i) steps.push_back(tab(reached, true));
    steps.push_back({"the last card is scrolled into view", {}, [&](App&, window::WindowContext&) {
                         EXPECT_EQ(reached.back(), "Trim…");
                         const ImGuiWindow* area = list_area();
                         // Only a control in view paints its ring.
                         return area != nullptr && area->Scroll.y > 0 && ring_painted();
                     }});
    run_steps(std::move(steps), paths);
}

// The list's scrolling area, drawn in the last frame.
ImGuiWindow* scrolling_list() {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && std::string_view(window->Name).find("job-list-scroll") != std::string_view::npos) {
            return window;
        }
    }
    return nullptr;
}

// Tab reaching a card in a list scrolled away from it brings the whole card
// into view: in the drawn picture, the first card's top edge stands below
// the panel over the list, with the list's background between them.
TEST_F(MainWindowTest, TabShowsTheWholeCardOfTheFocusedControl) {
    const fs::path clips = make_folder("clips");
    set_up_ffmpeg_log();
    std::vector<fs::path> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back(clips / ("clip" + std::to_string(i) + ".mp4"));
        ASSERT_TRUE(write_test_clip(paths.back(), {0.5, 320, 180, 30, 2'000'000, true, false}));
    }
    struct Look {
        float top = 0;   // the list's top edge, points
        float left = 0;  // a little inside the first card's left edge, points
        float scale = 1;
        ui::Palette palette;
        std::optional<window::RgbaImage> picture;
    };
    Look look;
    std::deque<Step> steps;
    steps.push_back({"the clips are read", {}, [](App& app, window::WindowContext&) {
                         return app.queue->jobs.size() == 6 &&
                                std::all_of(app.queue->jobs.begin(), app.queue->jobs.end(),
                                            [](const Job& job) { return job.state() == JobState::Ready; });
                     }});
    // Back past the bottom bar's four controls and the last card's ✕ to its
    // Trim button, which scrolls the list down to the last card.
    std::vector<std::string> reached;
    for (int i = 0; i < 6; ++i) steps.push_back(tab(reached, true));
    steps.push_back({"the list scrolled down", {}, [](App&, window::WindowContext&) {
                         const ImGuiWindow* area = scrolling_list();
                         return area != nullptr && area->Scroll.y > 0;
                     }});
    // On round to the first card's pill, the first of its name.
    tab_to(steps, "Discord · 20 MB");
    steps.push_back({"the list stands still", {}, [last = -1.0f, same = 0](App&, window::WindowContext&) mutable {
                         const ImGuiWindow* area = scrolling_list();
                         same = area != nullptr && area->Scroll.y == last ? same + 1 : 0;
                         last = area != nullptr ? area->Scroll.y : -1.0f;
                         return same >= 3;
                     }});
    steps.push_back({"the picture",
                     [&look](App&, window::WindowContext& context, window::FrameInput&) {
                         const ImGuiWindow* area = scrolling_list();
                         ASSERT_NE(area, nullptr);
                         look.top = area->InnerRect.Min.y;
                         look.left = area->InnerRect.Min.x + list_columns(area->InnerRect.GetWidth()).left_margin + 20;
                         look.scale = context.pixels_per_point();
                         look.palette = ui::current_palette();
                         context.screenshot([&look](window::RgbaImage image) { look.picture = std::move(image); });
                     },
                     [&look](App&, window::WindowContext&) { return look.picture.has_value(); }});
    run_steps(std::move(steps), paths);

    ASSERT_TRUE(look.picture.has_value());
    const window::RgbaImage& image = *look.picture;
    const ui::Palette& palette = look.palette;
    const auto x = static_cast<std::uint32_t>(look.left * look.scale);
    const auto first_row = static_cast<std::uint32_t>(std::ceil(look.top * look.scale));
    ASSERT_LT(x, image.width);
    ASSERT_LT(first_row + 40, image.height);
    const auto is = [&](std::uint32_t y, ui::Color color) {
        const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
        return std::abs(p[0] - color.r) <= 2 && std::abs(p[1] - color.g) <= 2 && std::abs(p[2] - color.b) <= 2;
    };
    // Down from the list's top edge: the list's background, then the card's
    // outline, then its fill.
    std::uint32_t y = first_row;
    while (y < first_row + 40 && is(y, palette.background)) ++y;
    EXPECT_GT(y, first_row) << "the card's top is hidden under the panel";
    std::uint32_t fill = y;
    while (fill < first_row + 40 && !is(fill, palette.surface)) ++fill;
    EXPECT_LT(fill, first_row + 40) << "no card under the list's top edge";
    EXPECT_GT(fill, y) << "the card's top outline is not drawn";
}

// A 1080p video five hours long: its card is Ready, but Make It Fit has
// nothing to start (it is too long for Discord's 20 MB), so an Enter that
// reaches the window starts nothing.
Job too_long_job() {
    VideoInfo info;
    info.codec_name = "H.264";
    info.duration = 5 * 3600;
    info.fps = 30;
    info.file_bytes = 2'000'000'000;
    info.video_bitrate = 8'000'000;
    info.audio_bitrate = 128'000;
    info.width = 1920;
    info.height = 1080;
    info.sample_rate = 48'000;
    info.has_audio = true;
    Job job;
    job.id = 1;
    job.input = "/videos/long walk.mp4";
    job.destination = Destination::discord(DiscordTier::Free);
    testing::set_state(job, JobState::Ready);
    job.info = info;
    return job;
}

// The same video a minute long: Make It Fit would start it.
Job startable_job() {
    Job job = too_long_job();
    job.input = "/videos/short walk.mp4";
    job.info->duration = 60;
    return job;
}

Step press(const std::string& what, Key key, window::Modifiers modifiers, Check done) {
    return {what, [key, modifiers](App&, window::WindowContext&, window::FrameInput& input) {
                press_key(input, key, modifiers);
            },
            std::move(done)};
}

bool sheet_is(const App& app, Sheet::Kind kind) { return app.sheet.kind == kind; }

// The extent of what the list's area painted in a focus ring's colour in
// the last frame (a round button's ring is in the accent itself); empty when
// it painted none.
ImRect painted_ring_in_list(const ImGuiWindow& list) {
    const ImU32 ring = ui::current_palette().accent.scaled(0.85f).to_imgui();
    const ImU32 round_ring = ui::current_palette().accent.to_imgui();
    ImRect extent(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (const ImDrawVert& v : list.DrawList->VtxBuffer) {
        if (v.col == ring || v.col == round_ring) extent.Add(v.pos);
    }
    return extent;
}

// Tab in a list far longer than the window, of which a frame draws only the
// cards near the view: it walks every card's controls in the list's order,
// each card scrolled into view with its whole ring, and from the last card on
// to the bottom bar.
TEST_F(MainWindowTest, TabWalksEveryCardOfALongListInOrder) {
    constexpr std::uint64_t kCards = 40;
    const std::vector<std::string> kCardOrder = {"Discord · 20 MB", "Trim…", "Remove from the list"};
    struct Reached {
        std::string name;
        std::optional<std::uint64_t> card;
        bool ring_in_view = false;
    };
    std::vector<Reached> reached;
    std::size_t most_cards_drawn = 0;
    const auto record = [&](App& app) {
        const ImGuiWindow* list = scrolling_list();
        const ImRect ring =
            list != nullptr ? painted_ring_in_list(*list) : ImRect(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
        ImRect view = list != nullptr ? list->InnerRect : ImRect();
        view.Expand(1);
        // One control's ring, whole, in view.
        reached.push_back({focus_text(), app.ui.job_list.keyboard_card,
                           ring.Min.x <= ring.Max.x && ring.GetWidth() < view.GetWidth() / 2 && view.Contains(ring)});
        const std::vector<std::string> order = ui::tab_order();
        most_cards_drawn = std::max<std::size_t>(
            most_cards_drawn, static_cast<std::size_t>(std::count(order.begin(), order.end(), "Remove from the list")));
    };
    std::deque<Step> steps;
    steps.push_back({"a long list",
                     [&](App& app, window::WindowContext&, window::FrameInput&) {
                         app.queue->jobs.clear();
                         for (std::uint64_t id = 1; id <= kCards; ++id) {
                             Job job = startable_job();
                             job.id = id;
                             job.input = fs::path("/videos") / ("walk " + std::to_string(id) + ".mp4");
                             app.queue->jobs.push_back(std::move(job));
                         }
                     },
                     after_frames(3)});
    tab_to(steps, kCardOrder.front());
    steps.push_back({"the first card's first control", {}, [&](App& app, window::WindowContext&) {
                         record(app);
                         return true;
                     }});
    for (std::uint64_t i = 1; i <= kCards * kCardOrder.size(); ++i) {
        steps.push_back({"Tab",
                         [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::Tab); },
                         [&, n = 0](App& app, window::WindowContext&) mutable {
                             if (++n < 3) return false;
                             record(app);
                             return true;
                         }});
    }
    run_steps(std::move(steps));

    ASSERT_EQ(reached.size(), kCards * kCardOrder.size() + 1);
    for (std::size_t i = 0; i + 1 < reached.size(); ++i) {
        SCOPED_TRACE(fmt::format("the {}th control of the list", i + 1));
        EXPECT_EQ(reached[i].name, kCardOrder[i % kCardOrder.size()]);
        EXPECT_EQ(reached[i].card, std::optional<std::uint64_t>(i / kCardOrder.size() + 1));
        EXPECT_TRUE(reached[i].ring_in_view) << "its ring, whole, in the list's view";
    }
    EXPECT_EQ(reached.back().name, "Save next to the original") << "after the last card, the bottom bar";
    EXPECT_GT(most_cards_drawn, 0u);
    EXPECT_LT(most_cards_drawn, kCards / 2) << "cards drawn in one frame, of " << kCards;
}

// A toast that comes while the custom size is typed neither ends the edit
// nor takes the focus; Tab reaches its Close in its place, between the list
// and the bottom bar.
TEST_F(MainWindowTest, AToastNeverTakesTheKeyboard) {
    const auto toast_shown = [](const App& app) {
        if (app.toasts.empty()) return false;
        for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (window->Active && std::string_view(window->Name).find("##toast-stack") != std::string_view::npos) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> after_close;
    std::deque<Step> steps;
    steps.push_back({"Custom size chosen",
                     [](App& app, window::WindowContext&, window::FrameInput&) {
                         app.queue->destination = Destination::custom(25);
                     },
                     after_frames(3)});
    tab_to(steps, "custom-size");
    steps.push_back({"3 typed over the selected size",
                     [](App&, window::WindowContext&, window::FrameInput& input) {
                         input.events.push_back(window::InputEvent::text_input(U'3'));
                     },
                     [](App& app, window::WindowContext&) { return app.queue->destination == Destination::custom(3); }});
    steps.push_back({"a toast comes",
                     [](App& app, window::WindowContext&, window::FrameInput&) {
                         // It stays for the whole test, however slow the machine.
                         Toast toast = info_toast("copied", "Copied “clip.mp4”",
                                                  "Paste it into a chat, a mail or a file manager window.");
                         toast.created += std::chrono::minutes(5);
                         push_toast(app.toasts, std::move(toast));
                     },
                     [toast_shown, n = 0](App& app, window::WindowContext&) mutable {
                         return toast_shown(app) && ++n > 4;
                     }});
    steps.push_back({"the field still edits", {}, [](App&, window::WindowContext&) {
                         EXPECT_TRUE(editing());
                         EXPECT_EQ(focus_text(), "custom-size");
                         return true;
                     }});
    steps.push_back({"7 typed",
                     [](App&, window::WindowContext&, window::FrameInput& input) {
                         input.events.push_back(window::InputEvent::text_input(U'7'));
                     },
                     after_frames(3)});
    steps.push_back({"the size is 37", {}, [](App& app, window::WindowContext&) {
                         EXPECT_EQ(app.queue->destination, Destination::custom(37));
                         EXPECT_EQ(focus_text(), "custom-size");
                         const std::vector<std::string> order = ui::tab_order();
                         const auto close = std::find(order.begin(), order.end(), "Close");
                         EXPECT_TRUE(close != order.end() && close + 1 != order.end() &&
                                     *(close + 1) == "Save next to the original")
                             << "Close is not just before the bottom bar";
                         return true;
                     }});
    tab_to(steps, "Close");
    steps.push_back(tab(after_close));
    steps.push_back({"then the bottom bar", {}, [&](App& app, window::WindowContext&) {
                         EXPECT_EQ(after_close, std::vector<std::string>{"Save next to the original"});
                         EXPECT_EQ(app.toasts.size(), 1u);
                         return true;
                     }});
    run_steps(std::move(steps));
}

// When a sheet closes with Esc the keyboard goes back to where it was when
// the sheet opened: to the control that opened it, or the one that had the
// keyboard when a shortcut opened it; none shows it when the pointer opened
// the sheet or no control had it. An Enter right after does only what that
// control or the window does with it: the ✕ removes its video, nothing
// else does, and no copy starts of its own accord.
TEST_F(MainWindowTest, EscFromASheetGivesTheKeyboardBackToItsOpener) {
    struct Case {
        std::string name;
        std::function<void(std::deque<Step>&)> open;
        std::optional<std::string> focus;  // has the keyboard after Esc
        Sheet::Kind enter_opens;           // what the Enter after Esc opens
        bool startable;                    // Make It Fit would start the video
    };
    std::vector<std::string> reached;
    const Case cases[] = {
        {"Help pressed with Enter",
         [](std::deque<Step>& steps) {
             tab_to(steps, "Help (F1)");
             steps.push_back(press("Enter", Key::Enter, {}, [](App& app, window::WindowContext&) {
                 return sheet_is(app, Sheet::Kind::Help);
             }));
         },
         "Help (F1)", Sheet::Kind::Help, false},
        {"the card's Trim pressed with Space",
         [](std::deque<Step>& steps) {
             tab_to(steps, "Trim…");
             steps.push_back(press("Space", Key::Space, {}, [](App& app, window::WindowContext&) {
                 return sheet_is(app, Sheet::Kind::Trim);
             }));
         },
         "Trim…", Sheet::Kind::Trim, false},
        {"F1 while the card's ✕ had the focus",
         [](std::deque<Step>& steps) {
             tab_to(steps, "Remove from the list");
             steps.push_back(press("F1", Key::F1, {}, [](App& app, window::WindowContext&) {
                 return sheet_is(app, Sheet::Kind::Help);
             }));
         },
         "Remove from the list", Sheet::Kind::None, false},
        {"Ctrl+, while Help had the focus and the video could start",
         [](std::deque<Step>& steps) {
             tab_to(steps, "Help (F1)");
             steps.push_back(press("Ctrl+,", Key::Comma, {.ctrl = true}, [](App& app, window::WindowContext&) {
                 return sheet_is(app, Sheet::Kind::Settings);
             }));
         },
         "Help (F1)", Sheet::Kind::Help, true},
        {"Ctrl+, while a tile had the focus and the video could start",
         [](std::deque<Step>& steps) {
             tab_to(steps, "WhatsApp");
             steps.push_back(press("Ctrl+,", Key::Comma, {.ctrl = true}, [](App& app, window::WindowContext&) {
                 return sheet_is(app, Sheet::Kind::Settings);
             }));
         },
         "WhatsApp", Sheet::Kind::None, true},
        {"Help clicked with the pointer",
         [](std::deque<Step>& steps) {
             steps.push_back({"click Help",
                              [](App&, window::WindowContext&, window::FrameInput& input) {
                                  const std::optional<ui::AnchorRect> help = ui::find_anchor("Help (F1)");
                                  ASSERT_TRUE(help.has_value());
                                  testing::click_at(input, {(help->min_x + help->max_x) / 2,
                                                            (help->min_y + help->max_y) / 2});
                              },
                              [](App& app, window::WindowContext&) { return sheet_is(app, Sheet::Kind::Help); }});
         },
         std::nullopt, Sheet::Kind::None, false},
        {"a script",
         [](std::deque<Step>& steps) {
             steps.push_back({"the sheet set",
                              [](App& app, window::WindowContext&, window::FrameInput&) {
                                  app.sheet = Sheet::settings(SettingsTab::General);
                              },
                              [](App& app, window::WindowContext&) { return sheet_is(app, Sheet::Kind::Settings); }});
         },
         std::nullopt, Sheet::Kind::None, false},
    };
    ui::clear_anchors();  // the Help button's place is this window's
    ui::set_anchor_recording(true);
    std::deque<Step> steps;
    for (const Case& c : cases) {
        steps.push_back({c.name,
                         [c](App& app, window::WindowContext&, window::FrameInput&) {
                             app.queue->jobs = std::vector<Job>{c.startable ? startable_job() : too_long_job()};
                         },
                         after_frames(3)});
        c.open(steps);
        steps.push_back({"settle in the sheet", {}, after_frames(3)});
        // The keyboard moves around the sheet, as a person looking at it would.
        steps.push_back(tab(reached));
        steps.push_back(tab(reached));
        steps.push_back(press("Esc", Key::Escape, {}, [](App& app, window::WindowContext&) {
            return sheet_is(app, Sheet::Kind::None);
        }));
        steps.push_back({"the keyboard after Esc", {},
                         [c, n = 0](App&, window::WindowContext&) mutable {
                             EXPECT_EQ(focus_text(), c.focus.value_or("(nothing)")) << c.name << ", frame " << n;
                             return ++n > 4;
                         }});
        steps.push_back(press("Enter", Key::Enter, {}, after_frames(4)));
        steps.push_back({"what Enter did", {}, [c](App& app, window::WindowContext&) {
                             SCOPED_TRACE(c.name);
                             // The ✕ that had the keyboard removes its video; nothing
                             // else does.
                             const bool removes = c.focus == "Remove from the list";
                             EXPECT_EQ(app.queue->jobs.size(), removes ? 0u : 1u);
                             if (!app.queue->jobs.empty()) {
                                 EXPECT_EQ(app.queue->jobs[0].state(), JobState::Ready) << "a copy was started";
                             }
                             // The control, pressed again, opens its sheet again; nothing
                             // else opens one.
                             EXPECT_EQ(app.sheet.kind, c.enter_opens);
                             return true;
                         }});
        steps.push_back(press("Esc", Key::Escape, {}, [](App& app, window::WindowContext&) {
            return sheet_is(app, Sheet::Kind::None);
        }));
    }
    run_steps(std::move(steps));
    ui::set_anchor_recording(false);
}

// Frame after frame, a picture of the window, until two in a row are the
// same: the window at rest, kept in `rest`.
Step at_rest(const std::string& name, std::shared_ptr<std::optional<window::RgbaImage>> rest) {
    auto last = std::make_shared<std::optional<window::RgbaImage>>();
    auto taken = std::make_shared<std::optional<window::RgbaImage>>();
    return {name, [rest](App&, window::WindowContext&, window::FrameInput&) { rest->reset(); },
            [rest, last, taken](App&, window::WindowContext& context) {
                if (taken->has_value()) {
                    if (last->has_value() && (*last)->rgba == (*taken)->rgba) {
                        *rest = std::move(*taken);
                        return true;
                    }
                    *last = std::move(*taken);
                    taken->reset();
                }
                context.screenshot([taken](window::RgbaImage image) { *taken = std::move(image); });
                return false;
            }};
}

// The longest run of one row's pixels in `color` (within 2 per channel).
std::uint32_t longest_run(const window::RgbaImage& image, ui::Color color) {
    std::uint32_t longest = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::uint32_t run = 0;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
            const bool same =
                std::abs(p[0] - color.r) <= 2 && std::abs(p[1] - color.g) <= 2 && std::abs(p[2] - color.b) <= 2;
            run = same ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    return longest;
}

// Esc with no sheet open changes nothing. After a sheet closed with Esc, a
// second one leaves the window as it was, read from its pixels: the ring
// stays on the control that had it, or stays away, and never comes around
// the whole list (drawn across the window, wider than any control).
TEST_F(MainWindowTest, ASecondEscAfterASheetClosedChangesNothingOnScreen) {
    struct Case {
        std::string name;
        std::function<void(std::deque<Step>&)> open;
        std::string focus;  // what shows the keyboard's focus after either Esc
    };
    const Case cases[] = {
        {"Trim clicked with the pointer",
         [](std::deque<Step>& steps) {
             steps.push_back({"point at Trim",
                              [](App&, window::WindowContext&, window::FrameInput& input) {
                                  const std::optional<ui::AnchorRect> trim = ui::find_anchor("Trim…");
                                  ASSERT_TRUE(trim.has_value());
                                  const ImVec2 at{(trim->min_x + trim->max_x) / 2, (trim->min_y + trim->max_y) / 2};
                                  input.events.push_back(window::InputEvent::pointer_moved(at));
                              },
                              after_frames(2)});
             steps.push_back({"click Trim",
                              [](App&, window::WindowContext&, window::FrameInput& input) {
                                  const std::optional<ui::AnchorRect> trim = ui::find_anchor("Trim…");
                                  ASSERT_TRUE(trim.has_value());
                                  testing::click_at(input, {(trim->min_x + trim->max_x) / 2,
                                                            (trim->min_y + trim->max_y) / 2});
                              },
                              [](App& app, window::WindowContext&) { return sheet_is(app, Sheet::Kind::Trim); }});
         },
         "(nothing)"},
        {"Trim pressed with Space",
         [](std::deque<Step>& steps) {
             tab_to(steps, "Trim…");
             steps.push_back(press("Space", Key::Space, {}, [](App& app, window::WindowContext&) {
                 return sheet_is(app, Sheet::Kind::Trim);
             }));
         },
         "Trim…"},
        {"F1 while the card's ✕ had the focus",
         [](std::deque<Step>& steps) {
             tab_to(steps, "Remove from the list");
             steps.push_back(press("F1", Key::F1, {}, [](App& app, window::WindowContext&) {
                 return sheet_is(app, Sheet::Kind::Help);
             }));
         },
         "Remove from the list"},
        {"Ctrl+, while Help had the focus",
         [](std::deque<Step>& steps) {
             tab_to(steps, "Help (F1)");
             steps.push_back(press("Ctrl+,", Key::Comma, {.ctrl = true}, [](App& app, window::WindowContext&) {
                 return sheet_is(app, Sheet::Kind::Settings);
             }));
         },
         "Help (F1)"},
    };
    ui::clear_anchors();
    ui::set_anchor_recording(true);
    struct Seen {
        std::shared_ptr<std::optional<window::RgbaImage>> before = std::make_shared<std::optional<window::RgbaImage>>();
        std::shared_ptr<std::optional<window::RgbaImage>> after = std::make_shared<std::optional<window::RgbaImage>>();
        ui::Color ring;
        float list_width = 0;  // pixels
        std::string focus;
    };
    std::vector<Seen> seen(std::size(cases));
    std::deque<Step> steps;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        steps.push_back({c.name,
                         [](App& app, window::WindowContext&, window::FrameInput& input) {
                             app.queue->jobs = std::vector<Job>{too_long_job()};
                             // The pointer away from the card, where a click leaves nothing focused.
                             input.events.push_back(window::InputEvent::pointer_moved({2, 2}));
                         },
                         after_frames(3)});
        c.open(steps);
        steps.push_back({"settle in the sheet", {}, after_frames(3)});
        steps.push_back(press("Esc closes the sheet", Key::Escape, {}, [](App& app, window::WindowContext&) {
            return sheet_is(app, Sheet::Kind::None);
        }));
        steps.push_back(at_rest("the window after one Esc", seen[i].before));
        steps.push_back(press("a second Esc", Key::Escape, {}, after_frames(2)));
        steps.push_back(at_rest("the window after two", seen[i].after));
        steps.push_back({"the ring's colour", {}, [&seen, i](App&, window::WindowContext& context) {
                             // The ring over the list's background, as the pixels show it.
                             const ui::Palette& palette = ui::current_palette();
                             const ui::Color ring = palette.focus.scaled(0.85f);
                             const auto over = [&](std::uint8_t top, std::uint8_t under) {
                                 return static_cast<std::uint8_t>(top + under * (255 - ring.a) / 255);
                             };
                             seen[i].ring = {over(ring.r, palette.background.r), over(ring.g, palette.background.g),
                                             over(ring.b, palette.background.b), 255};
                             const ImGuiWindow* list = scrolling_list();
                             seen[i].list_width = list != nullptr ? list->Rect().GetWidth() * context.pixels_per_point() : 0;
                             seen[i].focus = focus_text();
                             return true;
                         }});
    }
    run_steps(std::move(steps));
    ui::set_anchor_recording(false);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(seen[i].before->has_value() && seen[i].after->has_value());
        const window::RgbaImage& before = **seen[i].before;
        const window::RgbaImage& after = **seen[i].after;
        EXPECT_TRUE(before.rgba == after.rgba) << "the second Esc changed the picture";
        EXPECT_LT(static_cast<float>(longest_run(after, seen[i].ring)), seen[i].list_width / 2)
            << "a ring across the list";
        EXPECT_EQ(seen[i].focus, cases[i].focus);
    }
}

// A row of a card's menu chosen with the keys gives the keyboard back to the
// card's pill, which then reads the new choice: the next Tab goes on to the
// card's next control, not back to the top of the window.
TEST_F(MainWindowTest, AMenuRowChosenWithKeysLeavesTheKeyboardOnItsPill) {
    const auto menu_open = [] {
        const std::vector<std::string> order = ui::tab_order();
        return std::find(order.begin(), order.end(), "Custom: 25 MB") != order.end();
    };
    std::vector<std::string> after;
    std::deque<Step> steps;
    steps.push_back({"a card",
                     [](App& app, window::WindowContext&, window::FrameInput&) {
                         app.queue->jobs = std::vector<Job>{startable_job()};
                     },
                     after_frames(3)});
    tab_to(steps, "Discord · 20 MB");
    steps.push_back(press("Enter", Key::Enter, {}, [menu_open](App&, window::WindowContext&) { return menu_open(); }));
    tab_to(steps, "Email · 18 MB", 10);
    steps.push_back(press("Enter", Key::Enter, {}, [menu_open](App& app, window::WindowContext&) {
        return app.queue->jobs[0].destination == Destination::email() && !menu_open();
    }));
    steps.push_back({"the keyboard after the choice", {}, [n = 0](App&, window::WindowContext&) mutable {
                         EXPECT_EQ(focus_text(), "Email · 18 MB") << "frame " << n;
                         return ++n > 4;
                     }});
    steps.push_back(tab(after));
    steps.push_back({"the next control", {}, [&after](App& app, window::WindowContext&) {
                         EXPECT_EQ(after, std::vector<std::string>{"Trim…"});
                         EXPECT_EQ(app.queue->jobs[0].state(), JobState::Ready);
                         return true;
                     }});
    run_steps(std::move(steps));
}

}  // namespace
}  // namespace tamsel
