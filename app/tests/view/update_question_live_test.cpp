// The question about automatic update checks in the real window, with the
// loopback server as the update server and no start-up delay: nothing is
// asked of the server before the user answers; the answer is clicked,
// kept in settings.json, and the card goes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "driver.h"
#include "job_test_support.h"
#include "loopback_server.h"
#include "ui/focus.h"
#include "view/main_view.h"
#include "window/window.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::MainWindowTest;
using testing::run_steps;
using testing::Step;

// Settings as the program wrote them before it asked: automatic checks on,
// no answer.
constexpr char kSettingsBeforeTheQuestion[] =
    "{\n"
    "  \"destination\": \"email\",\n"
    "  \"custom_megabytes\": 25.0,\n"
    "  \"discord_tier\": \"free\",\n"
    "  \"smaller_codec\": \"hevc\",\n"
    "  \"concurrency\": 1,\n"
    "  \"output_folder\": null,\n"
    "  \"appearance\": \"system\",\n"
    "  \"check_updates\": true,\n"
    "  \"last_update_check\": null\n"
    "}";

Step after_frames(const std::string& name, int count) {
    return {name, {}, [count, n = 0](App&, window::WindowContext&) mutable { return ++n > count; }};
}

// A look at the last frame drawn (its painted texts are read before the
// next one starts) and at the App.
Step check(const std::string& name, std::function<void(App&)> look) {
    return {name, [look = std::move(look)](App& app, window::WindowContext&, window::FrameInput&) { look(app); }};
}

bool no_check_started(const App& app) {
    const std::lock_guard lock(app.updater.shared->mutex);
    return !app.updater.shared->busy && app.updater.shared->status == idle_status();
}

bool question_painted() { return testing::text_position(update_question_text).has_value(); }

// A point inside the button whose label is `label`, as the last frame
// painted it.
std::optional<ImVec2> on_button(std::string_view label) {
    const std::optional<ImVec2> at = testing::text_position(label);
    if (!at) return std::nullopt;
    return ImVec2{at->x + 4, at->y + 6};
}

// Two steps: the pointer moves onto the button, then clicks it.
void click_steps(std::deque<Step>& steps, const std::string& label,
                 std::function<bool(App&, window::WindowContext&)> done) {
    auto point = std::make_shared<std::optional<ImVec2>>();
    steps.push_back({label + ": pointer", [point, label](App&, window::WindowContext&, window::FrameInput& input) {
                         *point = on_button(label);
                         ASSERT_TRUE(point->has_value()) << label;
                         input.events.push_back(window::InputEvent::pointer_moved(**point));
                     },
                     [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; }});
    // No button, no click: the step ends at once and the checks after it say so.
    steps.push_back({label, [point](App&, window::WindowContext&, window::FrameInput& input) {
                         if (*point) testing::click_at(input, **point);
                     },
                     [point, done = std::move(done)](App& app, window::WindowContext& context) {
                         return !point->has_value() || done(app, context);
                     }});
}

// The settings a start begins from.
struct Start {
    const char* name;
    std::optional<std::string> settings;  // none: no file at all
};

void PrintTo(const Start& start, std::ostream* out) { *out << start.name; }

const Start kStarts[] = {{"a first start", std::nullopt}, {"settings from before the question", kSettingsBeforeTheQuestion}};

class UpdateQuestion : public MainWindowTest, public ::testing::WithParamInterface<Start> {
protected:
    void SetUp() override {
        fs::remove(prefs_path());
        if (GetParam().settings) testing::write_file(prefs_path(), *GetParam().settings);
    }

    // The window shows the question and has asked the server nothing.
    void expect_asked(std::deque<Step>& steps) {
        steps.push_back(after_frames("the window settles", 6));
        steps.push_back(check("the question is on screen, nothing asked", [this](App& app) {
            EXPECT_TRUE(question_painted());
            EXPECT_TRUE(on_button("Check automatically"));
            EXPECT_TRUE(on_button("Not now"));
            EXPECT_TRUE(no_check_started(app));
            EXPECT_TRUE(server_.requests().empty());
        }));
    }

    testing::LoopbackServer server_;  // answers 404 to everything
    testing::ScopedEnv base_{"TAMSEL_BASE_URL", server_.url()};
    testing::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
    testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
    testing::ScopedEnv at_once_{"TAMSEL_UPDATE_DELAY", "0"};
};

TEST_P(UpdateQuestion, CheckAutomaticallyAsksTheServerAndIsKept) {
    std::deque<Step> steps;
    expect_asked(steps);
    click_steps(steps, "Check automatically", [this](App& app, window::WindowContext&) {
        return app.prefs.update_question_answered && app.prefs.check_updates && !server_.requests().empty();
    });
    steps.push_back(after_frames("the card goes", 3));
    steps.push_back(check("gone", [](App&) {
        EXPECT_FALSE(question_painted());
        EXPECT_FALSE(on_button("Not now"));
    }));
    run_steps(std::move(steps));
    ASSERT_FALSE(server_.requests().empty());
    EXPECT_NE(server_.requests()[0].find("latest.json"), std::string::npos) << server_.requests()[0];
    const Prefs saved = load_prefs();
    EXPECT_TRUE(saved.update_question_answered);
    EXPECT_TRUE(saved.check_updates);
    EXPECT_TRUE(automatic_update_checks(saved));
    if (GetParam().settings) {
        EXPECT_EQ(saved.destination, "email") << "the rest of the file is kept";
    }
}

TEST_P(UpdateQuestion, NotNowNeverAsksTheServer) {
    std::deque<Step> steps;
    expect_asked(steps);
    click_steps(steps, "Not now", [](App& app, window::WindowContext&) {
        return app.prefs.update_question_answered && !app.prefs.check_updates;
    });
    // A check would have started in the frame after the answer: none does.
    steps.push_back(after_frames("frames after the answer", 10));
    steps.push_back(check("gone, nothing asked", [this](App& app) {
        EXPECT_FALSE(question_painted());
        EXPECT_FALSE(on_button("Check automatically"));
        EXPECT_TRUE(no_check_started(app));
        EXPECT_TRUE(server_.requests().empty());
    }));
    run_steps(std::move(steps));
    EXPECT_TRUE(server_.requests().empty());
    const Prefs saved = load_prefs();
    EXPECT_TRUE(saved.update_question_answered);
    EXPECT_FALSE(saved.check_updates);
}

INSTANTIATE_TEST_SUITE_P(Starts, UpdateQuestion, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<Start>& start) {
                             return std::string(start.param.settings ? "SettingsFromBefore" : "FirstStart");
                         });

using UpdateQuestionWindow = MainWindowTest;

// The buttons are reached with Tab after the list and before the bottom
// bar, say what they do when hovered, and Enter on one answers.
TEST_F(UpdateQuestionWindow, TabReachesTheButtonsAndEnterAnswers) {
    fs::remove(prefs_path());
    std::deque<Step> steps;
    steps.push_back(after_frames("the window settles", 6));
    steps.push_back(check("the order", [](App&) {
        const std::vector<std::string> order = ui::tab_order();
        const auto at = [&](std::string_view name) {
            return std::find(order.begin(), order.end(), name) - order.begin();
        };
        EXPECT_LT(at("Smaller"), at("Not now"));
        EXPECT_EQ(at("Not now") + 1, at("Check automatically"));
        EXPECT_EQ(at("Check automatically") + 1, at("Save next to the original"));
    }));
    for (const auto& [label, hover] : {std::pair{"Not now", update_question_no_hover},
                                       std::pair{"Check automatically", update_question_yes_hover}}) {
        // A hover text shows from its second frame on.
        steps.push_back({fmt::format("hover {}", label),
                         [label](App&, window::WindowContext&, window::FrameInput& input) {
                             const std::optional<ImVec2> at = on_button(label);
                             ASSERT_TRUE(at);
                             input.events.push_back(window::InputEvent::pointer_moved(*at));
                         },
                         [n = 0](App&, window::WindowContext&) mutable { return ++n > 3; }});
        steps.push_back(check(fmt::format("{} explained", label),
                              [hover](App&) { EXPECT_TRUE(testing::text_position(hover)) << hover; }));
    }
    steps.push_back({"the pointer away", [](App&, window::WindowContext&, window::FrameInput& input) {
                         input.events.push_back(window::InputEvent::pointer_moved({400, 300}));
                     },
                     [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; }});
    // Tab, one press every few frames, until Not now has the keyboard.
    for (int press = 0; press < 20; ++press) {
        steps.push_back({"Tab toward Not now",
                         [](App&, window::WindowContext&, window::FrameInput& input) {
                             if (ui::keyboard_focus_name() != "Not now") testing::press_key(input, window::Key::Tab);
                         },
                         [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; }});
    }
    steps.push_back({"Enter", [](App&, window::WindowContext&, window::FrameInput& input) {
                         EXPECT_EQ(ui::keyboard_focus_name(), "Not now");
                         testing::press_key(input, window::Key::Enter);
                     },
                     // A few frames at most: Enter acts on the frame it comes in.
                     [n = 0](App& app, window::WindowContext&) mutable {
                         return app.prefs.update_question_answered || ++n > 10;
                     }});
    steps.push_back(after_frames("the card goes", 3));
    steps.push_back(check("gone", [](App& app) {
        EXPECT_TRUE(app.prefs.update_question_answered);
        EXPECT_FALSE(question_painted());
        EXPECT_FALSE(app.prefs.check_updates);
    }));
    run_steps(std::move(steps));
    EXPECT_TRUE(load_prefs().update_question_answered);
}

// Under a script the window doesn't ask: its automatic checks are off
// anyway, and its pictures stay as they were.
TEST_F(UpdateQuestionWindow, AScriptedWindowDoesNotAsk) {
    const fs::path script = home_ / "script.txt";
    testing::write_file(script, "# nothing to do\n");
    const testing::ScopedEnv automation("TAMSEL_AUTOMATION", script.native());
    std::deque<Step> steps;
    steps.push_back(after_frames("the window settles", 6));
    steps.push_back(check("no question", [](App& app) {
        EXPECT_FALSE(app.prefs.update_question_answered);
        EXPECT_FALSE(question_painted());
        EXPECT_FALSE(on_button("Not now"));
    }));
    run_steps(std::move(steps));
}

// The card in light and dark, in the widest and the narrowest window, kept
// beside the test results.
TEST_F(UpdateQuestionWindow, Pictures) {
    fs::remove(prefs_path());
    const fs::path folder = fs::path(TAMSEL_ARTIFACTS) / "update_question";
    fs::create_directories(folder);
    int written = 0;
    std::deque<Step> steps;
    const struct {
        const char* name;
        AppearanceOverride appearance;
        ImVec2 size;
    } looks[] = {{"light", AppearanceOverride::Light, {880, 760}},
                 {"dark", AppearanceOverride::Dark, {880, 760}},
                 {"light-640x560", AppearanceOverride::Light, {640, 560}}};
    for (const auto& look : looks) {
        steps.push_back({look.name,
                         [look](App& app, window::WindowContext& context, window::FrameInput&) {
                             app.appearance_override = look.appearance;
                             context.set_inner_size(look.size);
                         },
                         [n = 0](App&, window::WindowContext&) mutable { return ++n > 8; }});
        steps.push_back({fmt::format("{} taken", look.name),
                         [&written, path = folder / fmt::format("{}.png", look.name)](
                             App&, window::WindowContext& context, window::FrameInput&) {
                             EXPECT_TRUE(question_painted());
                             context.screenshot([&written, path](window::RgbaImage image) {
                                 if (window::write_png(path, image)) ++written;
                             });
                         },
                         [n = 0](App&, window::WindowContext&) mutable { return ++n > 1; }});
    }
    run_steps(std::move(steps));
    EXPECT_EQ(written, 3);
}

}  // namespace
}  // namespace tamsel
