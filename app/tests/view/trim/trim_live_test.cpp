// The trim sheet in the real window on an X display of its own: preview
// pictures read from a generated clip, the picture at the badge's time read
// back from the window however far its key frame lies, the handles under the
// pointer and the arrow keys, the time fields typed into, the ways the sheet
// closes and what each leaves of the job, its preview thread ending every
// time, and pictures of the sheet in both themes kept beside the test results.

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cmath>
#include <memory>
#include <set>

#include "driver.h"
#include "job_test_support.h"
#include "media/av_helpers.h"
#include "media/clip.h"
#include "media_fixtures.h"
#include "png_reader.h"
#include "thread_names.h"
#include "ui/anchors.h"
#include "texts.h"
#include "ui/theme.h"
#include "view/trim_sheet.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::MainWindowTest;
using testing::run_steps;
using testing::Step;
using testing::text_position;
using testing::threads_named;
using window::InputEvent;
using window::Key;

using Done = std::function<bool(App&, window::WindowContext&)>;

Done after_frames(int frames) {
    return [n = 0, frames](App&, window::WindowContext&) mutable { return ++n > frames; };
}

// The condition, then a few frames more so that the sheet's layout settles.
Done settled(std::function<bool(App&)> condition) {
    return [n = 0, condition = std::move(condition)](App& app, window::WindowContext&) mutable {
        if (!condition(app)) return false;
        return ++n > 3;
    };
}

TrimEditor* editor_of(App& app) { return app.ui.trim_editor.get(); }

bool closed(App& app) {
    return app.sheet.kind == Sheet::Kind::None && !app.ui.trim_editor && threads_named("trim-frames") == 0;
}

// The preview texture's pixels, read back from the GL texture.
std::vector<std::uint8_t> preview_pixels(App& app) {
    const TrimEditor* editor = editor_of(app);
    if (editor == nullptr || !editor->preview_texture || editor->preview_texture->id == nullptr) return {};
    const PreviewTexture& texture = *editor->preview_texture;
    std::vector<std::uint8_t> pixels(std::size_t{texture.width} * texture.height * 4);
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture.id)));
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return pixels;
}

// Where time `t` lies on the timeline, from the bar's anchor.
ImVec2 bar_point(double t, double duration) {
    const std::optional<ui::AnchorRect> bar = ui::find_anchor("trim-bar");
    EXPECT_TRUE(bar) << "the bar was drawn while anchors were recorded";
    if (!bar) return {};
    const float x0 = bar->min_x + 22;
    const float length = bar->max_x - bar->min_x - 44;
    return {x0 + static_cast<float>(t / duration) * length, (bar->min_y + bar->max_y) / 2};
}

Step pointer_to(const std::string& name, std::function<ImVec2()> where) {
    return {name,
            [where = std::move(where)](App&, window::WindowContext&, window::FrameInput& input) {
                input.events.push_back(InputEvent::pointer_moved(where()));
            },
            after_frames(2)};
}

Step button(bool down, Done then) {
    return {down ? "press" : "let go",
            [down](App&, window::WindowContext&, window::FrameInput& input) {
                input.events.push_back(InputEvent::button_change(window::PointerButton::Left, down));
            },
            std::move(then)};
}

Step keys(const std::string& name, Key key, window::Modifiers modifiers, Done then) {
    return {name,
            [key, modifiers](App&, window::WindowContext&, window::FrameInput& input) {
                testing::press_key(input, key, modifiers);
            },
            std::move(then)};
}

// A click at a place found when the step runs: the pointer goes there a
// frame before the button.
void click_where(std::deque<Step>& steps, const std::string& name, std::function<ImVec2()> where, Done then) {
    auto target = std::make_shared<ImVec2>();
    steps.push_back({"point at " + name,
                     [where = std::move(where), target](App&, window::WindowContext&, window::FrameInput& input) {
                         *target = where();
                         input.events.push_back(InputEvent::pointer_moved(*target));
                     },
                     after_frames(2)});
    steps.push_back({"click " + name,
                     [target](App&, window::WindowContext&, window::FrameInput& input) {
                         testing::click_at(input, *target);
                     },
                     std::move(then)});
}

// A click on a painted text.
void click_text(std::deque<Step>& steps, const std::string& text, Done then, ImVec2 offset = {3, 6}) {
    click_where(
        steps, text,
        [text, offset] {
            const std::optional<ImVec2> at = text_position(text);
            EXPECT_TRUE(at) << text << " is not shown";
            return at ? ImVec2{at->x + offset.x, at->y + offset.y} : ImVec2{};
        },
        std::move(then));
}

// A screenshot of the window with the sheet, in the theme asked for, and
// what its pixels must show: the window's size, many colours, and the
// theme's background inside the sheet, left of the timeline's track.
void picture(std::deque<Step>& steps, const std::string& name, bool dark) {
    const fs::path path = fs::path(TAMSEL_ARTIFACTS) / "trim" / (name + ".png");
    steps.push_back({name + " theme", [dark](App& app, window::WindowContext&, window::FrameInput&) {
                         app.appearance_override = dark ? AppearanceOverride::Dark : AppearanceOverride::Light;
                     },
                     after_frames(3)});
    auto taken = std::make_shared<bool>(false);
    steps.push_back({name,
                     [path, taken](App&, window::WindowContext& context, window::FrameInput&) {
                         fs::create_directories(path.parent_path());
                         fs::remove(path);
                         context.screenshot([path, taken](window::RgbaImage image) {
                             EXPECT_TRUE(window::write_png(path, image));
                             *taken = true;
                         });
                     },
                     [taken](App&, window::WindowContext&) { return *taken; }});
    steps.push_back({name + " facts", {}, [path, dark, name](App&, window::WindowContext& context) {
                         const std::optional<testing::PngFile> png = testing::read_png(path);
                         EXPECT_TRUE(png) << path;
                         if (!png) return true;
                         const float ppp = context.pixels_per_point();
                         EXPECT_EQ(png->width, static_cast<std::uint32_t>(std::lround(880 * ppp)));
                         EXPECT_EQ(png->height, static_cast<std::uint32_t>(std::lround(760 * ppp)));
                         std::set<std::uint32_t> colours;
                         for (std::size_t i = 0; i + 2 < png->rgb.size(); i += 3 * 7) {
                             colours.insert(png->rgb[i] << 16 | png->rgb[i + 1] << 8 | png->rgb[i + 2]);
                         }
                         EXPECT_GT(colours.size(), 100u) << "the sheet and its picture, not a flat window";
                         const std::optional<ui::AnchorRect> bar = ui::find_anchor("trim-bar");
                         EXPECT_TRUE(bar);
                         if (!bar) return true;
                         const auto x = static_cast<std::uint32_t>(std::lround((bar->min_x + 6) * ppp));
                         const auto y = static_cast<std::uint32_t>(std::lround((bar->min_y + 4) * ppp));
                         const std::uint8_t* p = png->pixel(x, y);
                         const ui::Color background = ui::palette_for(dark).background;
                         EXPECT_NEAR(p[0], background.r, 2) << name;
                         EXPECT_NEAR(p[1], background.g, 2) << name;
                         EXPECT_NEAR(p[2], background.b, 2) << name;
                         return true;
                     }});
}

class TrimLiveTest : public MainWindowTest {
protected:
    // The bar's place is then on record, and no earlier test's is.
    TrimLiveTest() {
        ui::clear_anchors();
        ui::set_anchor_recording(true);
    }

    fs::path make_clip(const std::string& name, double seconds) {
        const fs::path path = make_folder("clips") / name;
        set_up_ffmpeg_log();
        const Result<void> made = write_test_clip(path, {seconds, 320, 180, 30, 1'000'000, false, false});
        EXPECT_TRUE(made) << made.error();
        return path;
    }
};

TEST_F(TrimLiveTest, PreviewFollowsTheHandlesAndTheThreadEndsWheneverTheSheetCloses) {
    const fs::path clip = make_clip("twenty.mp4", 20);
    auto before = std::make_shared<std::vector<std::uint8_t>>();
    std::deque<Step> steps;
    steps.push_back({"the clip is read",
                     [clip](App&, window::WindowContext&, window::FrameInput& input) { input.dropped_files = {{clip}}; },
                     [](App& app, window::WindowContext&) {
                         return app.queue->jobs.size() == 1 && app.queue->jobs[0].state() == JobState::Ready &&
                                app.queue->jobs[0].poster;
                     }});
    steps.push_back({"the sheet opens with the picture at the start",
                     [](App& app, window::WindowContext&, window::FrameInput&) { app.sheet = Sheet::trim(1); },
                     settled([](App& app) { return editor_of(app) && editor_of(app)->preview_texture; })});
    steps.push_back({"its picture and its thread", {}, [before](App& app, window::WindowContext&) {
                         const TrimEditor& editor = *editor_of(app);
                         EXPECT_EQ(editor.start, 0);
                         EXPECT_EQ(editor.end, 20);
                         EXPECT_EQ(editor.preview_texture->width, 320u);
                         EXPECT_EQ(editor.preview_texture->height, 180u);
                         EXPECT_GE(threads_named("trim-frames"), 1);
                         *before = preview_pixels(app);
                         EXPECT_EQ(before->size(), 320u * 180u * 4u);
                         return true;
                     }});
    picture(steps, "trim-light", false);
    picture(steps, "trim-dark", true);

    // The start handle dragged to 10 s; the picture follows.
    steps.push_back(pointer_to("onto the start handle", [] { return bar_point(0, 20); }));
    steps.push_back(button(true, [](App& app, window::WindowContext&) {
        return editor_of(app)->drag == TrimHandle::Start;
    }));
    steps.push_back(pointer_to("along the bar", [] { return bar_point(10, 20); }));
    steps.push_back(button(false, [before](App& app, window::WindowContext&) {
        const TrimEditor& editor = *editor_of(app);
        if (editor.drag || std::abs(editor.start - 10) > 0.1) return false;
        EXPECT_EQ(editor.preview_at, editor.start);
        return preview_pixels(app) != *before;  // the picture at 10 s has arrived
    }));
    // Dragged on past the end handle, it stops half a second before it.
    steps.push_back(pointer_to("back to the start handle", [] { return bar_point(10, 20); }));
    steps.push_back(button(true, after_frames(1)));
    steps.push_back(pointer_to("past the end", [] { return bar_point(30, 20); }));
    steps.push_back(button(false, [](App& app, window::WindowContext&) {
        const TrimEditor& editor = *editor_of(app);
        return !editor.drag && editor.start == 19.5 && editor.end == 20;
    }));
    // The bar has the keyboard now: arrows move the end by 0.4 s, with
    // Shift the start, always half a second apart.
    steps.push_back(keys("shift arrow left", Key::Left, {.shift = true}, [](App& app, window::WindowContext&) {
        const TrimEditor& editor = *editor_of(app);
        return std::abs(editor.start - 19.1) < 1e-9 && editor.preview_at == editor.start;
    }));
    steps.push_back(keys("shift arrow left", Key::Left, {.shift = true}, [](App& app, window::WindowContext&) {
        return std::abs(editor_of(app)->start - 18.7) < 1e-9;
    }));
    steps.push_back(keys("arrow left", Key::Left, {}, [](App& app, window::WindowContext&) {
        const TrimEditor& editor = *editor_of(app);
        return std::abs(editor.end - 19.6) < 1e-9 && editor.preview_at == editor.end;
    }));
    for (int i = 0; i < 2; ++i) {
        steps.push_back(keys("arrow left", Key::Left, {}, [](App& app, window::WindowContext&) {
            return std::abs(editor_of(app)->end - 19.2) < 1e-9;  // no closer than 0.5 s to the start
        }));
    }
    steps.push_back({"Enter belongs to the bar", [](App&, window::WindowContext&, window::FrameInput& input) {
                         testing::press_key(input, Key::Enter);
                     },
                     after_frames(3)});
    steps.push_back({"still open", {}, [](App& app, window::WindowContext&) {
                         EXPECT_EQ(app.sheet, Sheet::trim(1));
                         EXPECT_FALSE(app.queue->jobs[0].trim);
                         return true;
                     }});
    steps.push_back(keys("Esc", Key::Escape, {}, [](App& app, window::WindowContext&) { return closed(app); }));
    steps.push_back({"Esc changed nothing", {}, [](App& app, window::WindowContext&) {
                         EXPECT_FALSE(app.queue->jobs[0].trim);
                         return true;
                     }});

    // Opened again: a fresh editor from the saved trim; Done stores the part.
    const auto reopen = [&steps](const std::string& name) {
        steps.push_back({name, [](App& app, window::WindowContext&, window::FrameInput&) { app.sheet = Sheet::trim(1); },
                         settled([](App& app) {
                             // The decoder's own threads take the name of the thread that made them.
                             return editor_of(app) && editor_of(app)->preview_texture &&
                                    threads_named("trim-frames") >= 1;
                         })});
    };
    reopen("opened again");
    steps.push_back({"a part is chosen", [](App& app, window::WindowContext&, window::FrameInput&) {
                         EXPECT_EQ(editor_of(app)->end, 20) << "nothing of the last opening is left";
                         editor_of(app)->start = 4;
                         editor_of(app)->end = 12;
                     },
                     after_frames(2)});
    click_text(steps, "Done", [](App& app, window::WindowContext&) { return closed(app); });
    steps.push_back({"Done stored it", {}, [](App& app, window::WindowContext&) {
                         EXPECT_EQ(app.queue->jobs[0].trim, (TrimRange{4, 12}));
                         return true;
                     }});

    reopen("opened on the saved part");
    steps.push_back({"a change", [](App& app, window::WindowContext&, window::FrameInput&) {
                         EXPECT_EQ(editor_of(app)->start, 4);
                         EXPECT_EQ(editor_of(app)->end, 12);
                         editor_of(app)->start = 0;
                     },
                     after_frames(2)});
    click_text(steps, "Cancel", [](App& app, window::WindowContext&) { return closed(app); });
    reopen("opened for the backdrop");
    steps.push_back(pointer_to("onto the backdrop", [] { return ImVec2{20, 380}; }));
    steps.push_back({"backdrop click",
                     [](App& app, window::WindowContext&, window::FrameInput& input) {
                         editor_of(app)->end = 20;
                         testing::click_at(input, {20, 380});
                     },
                     [](App& app, window::WindowContext&) { return closed(app); }});
    steps.push_back({"Cancel and the backdrop changed nothing", {}, [](App& app, window::WindowContext&) {
                         EXPECT_EQ(app.queue->jobs[0].trim, (TrimRange{4, 12}));
                         return true;
                     }});

    // The whole video kept: Done clears the trim.
    reopen("opened to keep it all");
    click_text(steps, "Reset", after_frames(2));
    click_text(steps, "Done", [](App& app, window::WindowContext&) { return closed(app); });
    steps.push_back({"no trim", {}, [](App& app, window::WindowContext&) {
                         EXPECT_FALSE(app.queue->jobs[0].trim);
                         return true;
                     }});
    run_steps(std::move(steps));
}

// [SECTION] The picture at the badge's time

// Clips of numbered pictures, 640 × 360, 30 a second for 8 s, whose key
// frames lie far apart.
struct KeyFrames {
    const char* name;
    const char* keys;  // x264's key-frame options
};

void PrintTo(const KeyFrames& c, std::ostream* out) { *out << c.name; }

constexpr int kRate = 30;

double time_of(int picture) { return static_cast<double>(picture) / kRate; }

constexpr int kLastPicture = 8 * kRate - 1;

// The picture shown at a time: the one within half a picture of it; at the
// end, the last.
int picture_at(double seconds) { return std::min(static_cast<int>(std::lround(seconds * kRate)), kLastPicture); }

// The pointer's place for time `t` on the bar, on whole points as the
// toolkit takes it: within a fifth of a picture of `t` on an 8 s bar.
ImVec2 whole_point(double t, double duration) {
    const ImVec2 at = bar_point(t, duration);
    return {std::round(at.x), std::round(at.y)};
}

const ImDrawList* sheet_list() {
    const ImGuiWindow* sheet = ImGui::FindWindowByName("trim-sheet");
    return sheet != nullptr ? sheet->DrawList : nullptr;
}

// The preview area: the opaque black rectangle of the sheet.
ImRect preview_area(const ImDrawList* list) { return testing::color_extent(list, ui::Color{0, 0, 0, 255}); }

// What the badge says, as the sheet painted it: the text over the preview
// area's lower right quarter.
std::string badge_text(const ImDrawList* list) {
    const ImRect area = preview_area(list);
    return testing::text_within(list, ImRect(area.GetCenter(), area.Max));
}

// Where the sheet drew a texture.
ImRect drawn_rect(const ImDrawList* list, ImTextureID texture) {
    ImRect box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
        if (cmd.TextureId != texture) continue;
        for (unsigned i = 0; i < cmd.ElemCount; ++i) {
            box.Add(list->VtxBuffer[static_cast<int>(list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset)].pos);
        }
    }
    return box;
}

// The badge is drawn before the timeline takes the pointer: it tells the
// time asked for when the frame began.
struct BadgeCheck {
    std::optional<double> asked;  // when the last frame ended

    // Checked in every frame once the sheet is open: the badge tells the
    // time asked for, and when it does without its mark ("…", on its way),
    // the picture under it is the one at that time.
    void frame_ended(App& app) {
        const TrimEditor* editor = editor_of(app);
        const ImDrawList* list = sheet_list();
        if (editor == nullptr || list == nullptr) return;
        const double drawn_for = asked.value_or(editor->preview_at);
        asked = editor->preview_at;
        const std::string time = time_text_tenths(drawn_for);
        const std::string badge = badge_text(list);
        // While the sheet comes in, its lower part lies below the window: no badge, no claim.
        if (badge.empty() || badge == time + "…") return;
        ASSERT_EQ(badge, time) << "the badge tells the time asked for";
        const std::vector<std::uint8_t> pixels = preview_pixels(app);
        ASSERT_FALSE(pixels.empty()) << "a picture under a badge without its mark";
        const PreviewTexture& texture = *editor->preview_texture;
        EXPECT_EQ(testing::picture_number(pixels.data(), texture.width * 4, 4, 0, 0, texture.width, texture.height),
                  picture_at(drawn_for))
            << "under the badge " << badge << ", without its mark";
    }

    // The badge's mark has gone from the time asked for.
    bool at_rest(App& app) const {
        const TrimEditor* editor = editor_of(app);
        return editor != nullptr && sheet_list() != nullptr && asked == editor->preview_at &&
               badge_text(sheet_list()) == time_text_tenths(editor->preview_at);
    }
};

class PreviewOfFarKeyFrames : public TrimLiveTest, public ::testing::WithParamInterface<KeyFrames> {
protected:
    fs::path make_numbered_clip() {
        return testing::ffmpeg_file(make_folder("clips"), "numbered.mp4",
                                    {"-f", "lavfi", "-i", testing::numbered_pictures(kRate, 8, 640, 360), "-c:v",
                                     "libx264", "-x264-params", GetParam().keys, "-pix_fmt", "yuv420p"});
    }

    double duration() const { return duration_; }
    double duration_ = 8;
    std::deque<Step> steps_;
    BadgeCheck badge_;

    Done checked(Done then) {
        return [this, then = std::move(then)](App& app, window::WindowContext& context) mutable {
            badge_.frame_ended(app);
            return then(app, context);
        };
    }

    Step pointer_at(const std::string& name, double t) {
        return {name,
                [this, t](App&, window::WindowContext&, window::FrameInput& input) {
                    input.events.push_back(InputEvent::pointer_moved(whole_point(t, duration())));
                },
                checked(after_frames(1))};
    }

    // The handle nearest `from` pressed, moved through `via` one frame
    // each, and left at the picture `to`.
    void move_handle(double from, const std::vector<double>& via, int to) {
        steps_.push_back(pointer_at("onto the handle", from));
        steps_.push_back(button(true, checked(after_frames(1))));
        for (const double t : via) steps_.push_back(pointer_at("along the bar", t));
        steps_.push_back(pointer_at("to picture " + std::to_string(to), time_of(to)));
    }

    // Waits until the badge's mark has gone, then reads the picture back
    // from a screenshot of the window: the one at the badge's time.
    void read_back(const std::string& when, int picture) {
        steps_.push_back({when + ": the picture comes", {}, checked([this](App& app, window::WindowContext&) {
                              return badge_.at_rest(app);
                          })});
        auto shot = std::make_shared<std::optional<window::RgbaImage>>();
        auto place = std::make_shared<ImRect>();
        steps_.push_back({when + ": read back",
                          [shot, place](App& app, window::WindowContext& context, window::FrameInput&) {
                              const TrimEditor* editor = editor_of(app);
                              ASSERT_TRUE(editor && editor->preview_texture);
                              *place = drawn_rect(sheet_list(), editor->preview_texture->id);
                              context.screenshot([shot](window::RgbaImage image) { *shot = std::move(image); });
                          },
                          checked([this, shot, place, when, picture](App& app, window::WindowContext& context) {
                              if (!*shot) return false;
                              const TrimEditor& editor = *editor_of(app);
                              EXPECT_NEAR(editor.preview_at * kRate, picture, 0.25) << "where the handle went";
                              const float ppp = context.pixels_per_point();
                              const window::RgbaImage& image = **shot;
                              EXPECT_EQ(testing::picture_number(image.rgba.data(), std::size_t{image.width} * 4, 4,
                                                                place->Min.x * ppp, place->Min.y * ppp,
                                                                place->GetWidth() * ppp, place->GetHeight() * ppp),
                                        picture_at(editor.preview_at))
                                  << when << ", the badge at " << time_text_tenths(editor.preview_at);
                              EXPECT_TRUE(badge_.at_rest(app)) << when;
                              return true;
                          })});
    }
};

// The preview under each handle, held still and let go, shows the picture at
// the badge's time exactly, and keeps it; on the way there, a badge that
// tells its time without its mark always has that picture under it.
TEST_P(PreviewOfFarKeyFrames, TheHandlesAtRestShowThePictureAtTheBadgesTime) {
    const fs::path clip = make_numbered_clip();
    steps_.push_back({"the clip is read",
                      [clip](App&, window::WindowContext&, window::FrameInput& input) { input.dropped_files = {{clip}}; },
                      [this](App& app, window::WindowContext&) {
                          if (app.queue->jobs.size() != 1 || app.queue->jobs[0].state() != JobState::Ready ||
                              !app.queue->jobs[0].poster) {
                              return false;
                          }
                          duration_ = app.queue->jobs[0].info->duration;
                          EXPECT_NEAR(duration_, 8, 0.05);
                          return true;
                      }});
    steps_.push_back({"the sheet opens", [](App& app, window::WindowContext&, window::FrameInput&) { app.sheet = Sheet::trim(1); },
                      checked(settled([](App& app) { return editor_of(app) && editor_of(app)->preview_texture; }))});
    read_back("opened", 0);

    // The end, dragged back from 8 s over three frames to 6 s, held there.
    move_handle(duration(), {7.5, 7.0, 6.5}, 180);
    read_back("the end held at 6 s", 180);
    steps_.push_back(button(false, checked([](App& app, window::WindowContext&) { return !editor_of(app)->drag; })));
    read_back("the end let go at 6 s", 180);

    // The end moved on to 7.5 s in one stroke and let go at once.
    move_handle(time_of(180), {}, 225);
    steps_.push_back(button(false, checked([](App& app, window::WindowContext&) { return !editor_of(app)->drag; })));
    read_back("the end let go at 7.5 s", 225);
    steps_.push_back({"a while later", {}, checked(after_frames(20))});
    read_back("the end, a while after", 225);

    // The start, dragged from 0 to 3.9 s, held there and let go.
    move_handle(0, {1.0, 2.0, 3.0}, 117);
    read_back("the start held at 3.9 s", 117);
    steps_.push_back(button(false, checked([](App& app, window::WindowContext&) { return !editor_of(app)->drag; })));
    read_back("the start let go at 3.9 s", 117);

    steps_.push_back(keys("Esc", Key::Escape, {}, [](App& app, window::WindowContext&) { return closed(app); }));
    run_steps(std::move(steps_));
}

INSTANTIATE_TEST_SUITE_P(
    KeyFrameSpacings, PreviewOfFarKeyFrames,
    ::testing::Values(
        // x264's default spacing reaches ten seconds; screen recorders and phones write the like.
        KeyFrames{"one_key_frame", "keyint=infinite:scenecut=0"},
        KeyFrames{"every_two_seconds", "keyint=60:min-keyint=60:scenecut=0"}),
    [](const ::testing::TestParamInfo<KeyFrames>& p) { return std::string(p.param.name); });

Job fake_job(std::uint64_t id, double seconds, JobState state) {
    Job job = testing::make_job(id, state, testing::hd_video(seconds));
    job.input = fs::path("/nonexistent") / ("fake " + std::to_string(id) + ".mp4");
    return job;
}

// Clicks into the Start or End field, right of its label.
void click_field(std::deque<Step>& steps, const std::string& label, Done then) {
    click_where(
        steps, "the " + label + " field",
        [label] {
            const std::optional<ImVec2> at = text_position(label);
            EXPECT_TRUE(at) << label;
            return at ? ImVec2{at->x + 70, at->y + 6} : ImVec2{};  // past the label, inside the 96-wide field
        },
        std::move(then));
}

// Selects the field's text, then types over it.
void type_text(std::deque<Step>& steps, const std::string& text) {
    steps.push_back({"select all", [](App&, window::WindowContext&, window::FrameInput& input) {
                         // Ctrl is let go with the key, as the typing that follows needs.
                         input.events.push_back(InputEvent::key_change(Key::A, true, {.ctrl = true}));
                         input.events.push_back(InputEvent::key_change(Key::A, false));
                     },
                     after_frames(3)});
    steps.push_back({"type " + text,
                     [text](App&, window::WindowContext&, window::FrameInput& input) {
                         for (const char c : text) input.events.push_back(InputEvent::text_input(static_cast<char32_t>(c)));
                     },
                     after_frames(3)});
}

TEST_F(TrimLiveTest, TypedTimesEnterAndBusyJobs) {
    std::deque<Step> steps;
    steps.push_back({"three jobs", [](App& app, window::WindowContext&, window::FrameInput&) {
                         app.queue->jobs = std::vector<Job>{fake_job(1, 120, JobState::Ready), fake_job(2, 0.4, JobState::Ready),
                                            fake_job(3, 60, JobState::Encoding)};
                         app.queue->jobs[2].trim = TrimRange{1, 2};
                         app.sheet = Sheet::trim(1);
                     },
                     settled([](App& app) { return editor_of(app) != nullptr; })});
    steps.push_back({"no pictures for a video that cannot be read", {}, [](App& app, window::WindowContext&) {
                         EXPECT_FALSE(editor_of(app)->preview_texture);
                         return testing::threads_become("trim-frames", 0);
                     }});
    click_field(steps, "End", after_frames(2));
    type_text(steps, "90");
    steps.push_back({"Enter leaves the field", [](App&, window::WindowContext&, window::FrameInput& input) {
                         testing::press_key(input, Key::Enter);
                     },
                     settled([](App& app) { return editor_of(app) && editor_of(app)->end == 90; })});
    // What was drawn is read before a frame begins, while the last one's is still there.
    steps.push_back({"1:30.0, and the sheet stays", [](App& app, window::WindowContext&, window::FrameInput&) {
                         EXPECT_EQ(app.sheet, Sheet::trim(1));
                         EXPECT_EQ(editor_of(app)->end_text, "1:30.0");
                         EXPECT_TRUE(testing::shows(testing::drawn_text(), "1:30.0"));
                         EXPECT_EQ(editor_of(app)->preview_at, 90);
                     }});
    click_field(steps, "End", after_frames(2));
    type_text(steps, "abc");
    click_text(steps, "Trim", settled([](App& app) { return editor_of(app)->end_invalid; }), {3, -4});
    steps.push_back({"the error look and the hint", [](App& app, window::WindowContext&, window::FrameInput&) {
                         EXPECT_EQ(editor_of(app)->end, 90);
                         EXPECT_EQ(editor_of(app)->end_text, "abc");
                         EXPECT_TRUE(testing::shows(testing::drawn_text(), "m:ss"));
                         const ImDrawList* sheet = ImGui::FindWindowByName("trim-sheet")->DrawList;
                         EXPECT_TRUE(testing::painted(sheet, ui::current_palette().error)) << "the field's outline";
                     }});
    steps.push_back({"Enter with nothing focused is Done",
                     [](App&, window::WindowContext&, window::FrameInput& input) {
                         testing::press_key(input, Key::Enter);
                     },
                     [](App& app, window::WindowContext&) { return closed(app); }});
    steps.push_back({"the part is stored", {}, [](App& app, window::WindowContext&) {
                         EXPECT_EQ(app.queue->jobs[0].trim, (TrimRange{0, 90}));
                         return true;
                     }});

    // A 0.4 s video: Enter is taken, but nothing is short enough to keep.
    steps.push_back({"a short video", [](App& app, window::WindowContext&, window::FrameInput&) { app.sheet = Sheet::trim(2); },
                     settled([](App& app) { return editor_of(app) != nullptr; })});
    steps.push_back({"Enter", [](App&, window::WindowContext&, window::FrameInput& input) {
                         testing::press_key(input, Key::Enter);
                     },
                     after_frames(3)});
    steps.push_back({"the sheet stays", {}, [](App& app, window::WindowContext&) {
                         EXPECT_EQ(app.sheet, Sheet::trim(2));
                         EXPECT_FALSE(app.queue->jobs[1].trim);
                         return true;
                     }});

    // A job that is being encoded keeps its trim; the sheet closes.
    steps.push_back({"an encoding job", [](App& app, window::WindowContext&, window::FrameInput&) { app.sheet = Sheet::trim(3); },
                     settled([](App& app) { return editor_of(app) && editor_of(app)->job_id == 3; })});
    steps.push_back({"a part", [](App& app, window::WindowContext&, window::FrameInput&) {
                         editor_of(app)->start = 10;
                         editor_of(app)->end = 30;
                     },
                     after_frames(2)});
    click_text(steps, "Done", [](App& app, window::WindowContext&) { return closed(app); });
    steps.push_back({"left alone", {}, [](App& app, window::WindowContext&) {
                         EXPECT_EQ(app.queue->jobs[2].trim, (TrimRange{1, 2}));
                         EXPECT_EQ(app.queue->jobs[2].state(), JobState::Encoding);
                         app.queue->jobs.clear();
                         return true;
                     }});
    run_steps(std::move(steps));
}

// A typed time is applied however the field is left; Esc while typing puts
// the field back and keeps the sheet, and the next Esc closes it.
TEST_F(TrimLiveTest, LeavingATimeFieldAppliesItsTimeAndEscPutsItBack) {
    const auto shows = [](const std::string& text) { return testing::shows(testing::drawn_text(), text); };
    std::deque<Step> steps;
    steps.push_back({"a three-minute video", [](App& app, window::WindowContext&, window::FrameInput&) {
                         app.queue->jobs = std::vector<Job>{fake_job(1, 180, JobState::Ready)};
                         app.sheet = Sheet::trim(1);
                     },
                     settled([](App& app) { return editor_of(app) != nullptr; })});
    click_field(steps, "Start", after_frames(2));
    type_text(steps, "1:00");
    steps.push_back(keys("Tab leaves Start", Key::Tab, {}, settled([](App& app) { return editor_of(app)->start == 60; })));
    steps.push_back({"Start reads 1:00.0", [&](App& app, window::WindowContext&, window::FrameInput&) {
                         EXPECT_EQ(editor_of(app)->start, 60);
                         EXPECT_TRUE(shows("1:00.0")) << testing::drawn_text();
                     }});
    // Tab went on to End, which is being edited now.
    type_text(steps, "1:40");
    steps.push_back(keys("Shift+Tab leaves End", Key::Tab, {.shift = true},
                         settled([](App& app) { return editor_of(app)->end == 100; })));
    steps.push_back({"End reads 1:40.0", [&](App& app, window::WindowContext&, window::FrameInput&) {
                         EXPECT_EQ(editor_of(app)->start, 60);
                         EXPECT_EQ(editor_of(app)->end, 100);
                         EXPECT_TRUE(shows("1:40.0")) << testing::drawn_text();
                         EXPECT_FALSE(shows("3:00.0")) << testing::drawn_text();
                     }});
    // Shift+Tab went back to Start.
    type_text(steps, "0:30");
    steps.push_back(keys("Esc while typing", Key::Escape, {}, after_frames(4)));
    steps.push_back({"Start is back to 1:00.0 and the sheet stays",
                     [&](App& app, window::WindowContext&, window::FrameInput&) {
                         EXPECT_EQ(app.sheet, Sheet::trim(1));
                         ASSERT_NE(editor_of(app), nullptr);
                         EXPECT_EQ(editor_of(app)->start, 60);
                         EXPECT_EQ(editor_of(app)->end, 100);
                         EXPECT_TRUE(shows("1:00.0")) << testing::drawn_text();
                         EXPECT_FALSE(shows("0:30")) << testing::drawn_text();
                     }});
    steps.push_back(keys("Esc again", Key::Escape, {}, [](App& app, window::WindowContext&) { return closed(app); }));
    steps.push_back({"the trim is dropped with the sheet", {}, [](App& app, window::WindowContext&) {
                         EXPECT_FALSE(app.queue->jobs[0].trim);
                         app.queue->jobs.clear();
                         return true;
                     }});
    run_steps(std::move(steps));
}

}  // namespace
}  // namespace tamsel
