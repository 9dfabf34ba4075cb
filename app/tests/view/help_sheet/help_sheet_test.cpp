// The help sheet in headless toolkit frames: the exact text of each topic,
// the topic rows by pointer and keyboard, links, the body's height, each
// topic's own scroll position, and the footer.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "job_test_support.h"
#include "stub_opener.h"
#include "view/help_sheet.h"
#include "view_test_support.h"

namespace tamsel {
namespace {

using testing::drawn_text;
using testing::frame_text;
using testing::ImguiFrames;
using testing::shows;
using testing::text_position;
using Kind = HelpBlock::Kind;

// [SECTION] Topic texts

struct Expected {
    Kind kind;
    std::string text;                // Heading, Paragraph
    std::vector<std::string> links;  // Links
};

// Builds the topic's blocks and asserts the count before the loop, so a length mismatch ends the
// function there and the indexed loop never reads past either vector.
void expect_blocks(HelpTopic topic, const std::vector<Expected>& expected) {
    const std::vector<HelpBlock> blocks = help_blocks(topic);
    ASSERT_EQ(blocks.size(), expected.size()) << help_topic_name(topic);
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Tags each failure with the topic and a 1-based block number: i = 2 in the Formats topic
        // reads "Formats block 3".
        SCOPED_TRACE(std::string(help_topic_name(topic)) + " block " + std::to_string(i + 1));
        // Every field is compared for every block, so Heading and Paragraph rows must give empty
        // links and Links rows an empty text.
        EXPECT_EQ(blocks[i].kind, expected[i].kind);
        EXPECT_EQ(blocks[i].text, expected[i].text);
        // Links are compared as whole vectors, so their order and count both matter.
        EXPECT_EQ(blocks[i].links, expected[i].links);
    }
}

// The strings are compared exactly, including the curly apostrophes and the spacing in figures, so
// any change in wording shows up here.
TEST(HelpTopics, HowItWorksIsThirteenBlocksWithTheHeadroomAndTheLinuxWording) {
    expect_blocks(
        HelpTopic::HowItWorks,
        {
            {Kind::Paragraph,
             "Pick where the video goes, drop it in, and press Make It Fit. Tamsel makes a new MP4 next to the original "
             "and never changes the original.",
             {}},
            {Kind::Heading, "Working out the size", {}},
            {Kind::Paragraph,
             "It takes the destination’s limit, keeps about 4 % free so the file is sure to fit, and splits what’s "
             "left over the video’s length: a little for the sound, the rest for the picture.",
             {}},
            {Kind::Paragraph,
             "When that leaves too few bits for the picture size, the picture gets smaller (1080p, then 720p, 480p, "
             "360p) and 60 frames a second become 30, so it still looks clean instead of blocky.",
             {}},
            {Kind::Paragraph,
             "If a copy comes out too big anyway, Tamsel makes it once more, a little smaller. The size it reached is "
             "shown next to the limit.",
             {}},
            {Kind::Heading, "When it can’t fit", {}},
            {Kind::Paragraph,
             "A long video into a small limit, like 40 minutes into 20 MB, can’t look like anything. Tamsel says so "
             "and how long a part does fit, and offers to keep just that part, to trim by hand, or to allow a "
             "low-quality picture (down to 240p) when that would be enough.",
             {}},
            {Kind::Heading, "Several videos", {}},
            {Kind::Paragraph,
             "Drop as many as you like, or a whole folder. They’re made one after another (or two at a time, in the "
             "bottom bar or Settings). Each row can have its own destination.",
             {}},
            {Kind::Heading, "Sending the copy", {}},
            {Kind::Paragraph,
             "Drag the finished copy’s picture into Discord, a mail or a file manager window, with the mouse or a "
             "finger. Copy puts the file on the clipboard to paste it anywhere; Show in folder opens the file manager "
             "with the copy selected.",
             {}},
            {Kind::Heading, "Keyboard", {}},
            {Kind::Paragraph,
             "Ctrl+O adds videos, Enter starts Make It Fit, F1 opens this help, Ctrl+, opens Settings, Esc closes a "
             "sheet. Tab moves between the controls.",
             {}},
        });
}

TEST(HelpTopics, DestinationsAreTheTableRowsThenCustomAndSmaller) {
    // Both Free and Nitro Basic list this same address first. The distinct-links test below relies
    // on this host appearing in two rows.
    const std::string attachments = "https://support.discord.com/hc/en-us/articles/25444343291031-File-Attachments-FAQ";
    // Each listed destination is a Heading, a Paragraph and a Links block; the custom and
    // same-quality entries have no Links block.
    expect_blocks(
        HelpTopic::Destinations,
        {
            {Kind::Paragraph,
             "Limits checked 2026-11-15. Sizes are in megabytes of 1 000 000 bytes, the smaller reading, so a file "
             "that fits here fits there.",
             {}},
            {Kind::Heading, "Discord · Free: 20 MB", {}},
            {Kind::Paragraph,
             "Discord takes files up to 20 MB without Nitro (since August 2026). The copy is an MP4 that plays right "
             "in the chat. Pictures up to 1080p.",
             {}},
            {Kind::Links, "", {attachments, "https://x.com/discord"}},
            {Kind::Heading, "Discord · Nitro Basic: 50 MB", {}},
            {Kind::Paragraph, "Nitro Basic takes files up to 50 MB. Pictures up to 1080p.", {}},
            {Kind::Links, "", {attachments, "https://www.theverge.com/discord"}},
            {Kind::Heading, "Discord · Nitro: 1 GB", {}},
            {Kind::Paragraph, "Nitro takes files up to 1 GB (since October 2026). Pictures up to 2160p.", {}},
            {Kind::Links, "", {"https://discord.com/blog", "https://x.com/discord"}},
            {Kind::Heading, "Email: 18 MB", {}},
            {Kind::Paragraph,
             "An 18 MB file fits the 25 MB limit of Gmail, Outlook.com and Yahoo Mail: email makes attachments about "
             "a third bigger on the way. Pictures up to 1080p, 30 frames a second.",
             {}},
            {Kind::Links,
             "",
             {"https://support.google.com/mail/answer/6584", "https://support.microsoft.com/en-us/outlook",
              "https://help.yahoo.com/kb/mail"}},
            {Kind::Heading, "WhatsApp: 64 MB", {}},
            {Kind::Paragraph,
             "WhatsApp sends videos at up to 720p, and up to 64 MB even on slow connections, so a copy this size has "
             "little left to squeeze. Attached as a document, WhatsApp sends any file up to 2 GB exactly as it is. "
             "Pictures up to 720p, 30 frames a second.",
             {}},
            {Kind::Links, "", {"https://faq.whatsapp.com/"}},
            {Kind::Heading, "Custom size", {}},
            {Kind::Paragraph,
             "Any size from 1 MB to 4 000 MB, for places not listed here (a forum, a work chat, a form).", {}},
            {Kind::Heading, "Smaller, same quality", {}},
            {Kind::Paragraph,
             "No limit: the same picture size and frame rate with fewer bits, in HEVC (smallest) or H.264. A video "
             "that’s already compact is left alone; Tamsel says so.",
             {}},
        });
}

TEST(HelpTopics, FormatsSaysSoftwareEncoderOnThisSystem) {
    expect_blocks(
        HelpTopic::Formats,
        {
            {Kind::Paragraph,
             "Copies are MP4 files with H.264 video and AAC sound: the format Discord shows in the chat, mail apps "
             "preview and every phone and browser plays. “Smaller, same quality” can use HEVC instead, which is about "
             "a third smaller again, when this PC has an HEVC encoder.",
             {}},
            {Kind::Paragraph,
             "The video is encoded by the PC’s graphics hardware when it has a video encoder (most do), otherwise by "
             "a software encoder, which is slower.",
             {}},
            {Kind::Heading, "Orientation and colour", {}},
            {Kind::Paragraph,
             "Portrait videos stay portrait. HDR videos (from recent phones, for example) become standard range in "
             "H.264 copies, so colours don’t look washed out in chats and browsers.",
             {}},
            {Kind::Heading, "Sound", {}},
            {Kind::Paragraph, "Stereo AAC at 128 kbit/s, 96 kbit/s when the size is tight. Videos without sound stay silent.",
             {}},
        });
}

// The host is the build's own server, not whatever TAMSEL_BASE_URL says.
TEST(HelpTopics, PrivacyNamesTheBuiltInUpdateHost) {
    // The variable stays pointed at another host while the blocks are built. The expected text is
    // unchanged, which shows help_blocks does not take its host from it.
    const testing::ScopedEnv elsewhere("TAMSEL_BASE_URL", "https://mirror.invalid/tamsel");
    expect_blocks(HelpTopic::Privacy,
                  {
                      {Kind::Paragraph, "Videos are converted on this PC. Nothing is uploaded.", {}},
                      {Kind::Paragraph,
                       "Copies leave out where the video was filmed: the location (GPS) a phone or camera saved in the "
                       "original is not copied.",
                       {}},
                      {Kind::Paragraph,
                       "No account, no tracking. The only network use is the update check on updates.orvane.example, "
                       "which you can turn off in Settings › Updates.",
                       {}},
                  });
}

TEST(HelpTopics, TitlesNamesAndIconsFollowTheTopicOrder) {
    // Row i must be the i-th entry of kHelpTopics, so this table also fixes the order of the topic
    // rows.
    const std::vector<std::tuple<HelpTopic, std::string, std::string, ui::IconKind>> table = {
        {HelpTopic::HowItWorks, "HowItWorks", "How Tamsel fits a video", ui::IconKind::Shrink},
        {HelpTopic::Destinations, "Destinations", "Destinations and their limits", ui::IconKind::Send},
        {HelpTopic::Formats, "Formats", "Quality and formats", ui::IconKind::Film},
        {HelpTopic::Privacy, "Privacy", "Privacy", ui::IconKind::Lock},
    };
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& [topic, name, title, icon] = table[i];
        EXPECT_EQ(kHelpTopics[i], topic);
        EXPECT_EQ(help_topic_name(topic), name);
        EXPECT_EQ(help_topic_title(topic), title);
        EXPECT_EQ(help_topic_icon(topic), icon);
        // The sheet's text is the topic name wrapped in Help(...), for example "Help(Privacy)".
        EXPECT_EQ(Sheet::help(topic).text(), "Help(" + name + ")");
    }
}

// [SECTION] The body in frames

TEST(HelpBody, HeightIsTheWindowLess260KeptWithin240To520) {
    // Pairs of window height and expected body height. 700 − 260 = 440 and 560 − 260 = 300 pass
    // through unchanged. 400 gives 140, raised to 240, and 1000 gives 740, cut to 520. 780 lands
    // exactly on 520. Both 0 and NaN give 240, so a NaN height still yields a number.
    const std::vector<std::pair<float, float>> table = {
        {700, 440}, {400, 240}, {1000, 520}, {500, 240}, {780, 520}, {560, 300}, {0, 240}, {NAN, 240},
    };
    // EXPECT_EQ compares floats exactly, so the clamped results must be exactly 240 or 520.
    for (const auto& [screen, body] : table) EXPECT_EQ(help_body_height(screen), body) << screen;
}

// Drives help_body in headless frames. The clicks and keys sent through frames_ change topic_, and
// the tests read topic_ afterwards.
class HelpSheetTest : public ::testing::Test {
protected:
    // The body of a sheet `width` wide, at the test area's cursor (20, 100).
    std::function<void()> body(float width) {
        // The lambda captures this, so each frame draws with the fixture's current topic_ and a
        // choice made in the sheet lands back in topic_.
        return [this, width] { help_body(width, topic_); };
    }

    inline static const ImVec2 kOrigin{20, 100};
    // A pointer position outside the body, for frames where no row or link should be hovered.
    inline static const ImVec2 kAway{5, 5};

    // The centre of the n-th topic row.
    static ImVec2 row_centre(size_t n) { return {kOrigin.x + 120, kOrigin.y + 20 + 44 * static_cast<float>(n)}; }

    // The scroll offset of the topic text shown in the last frame.
    static float shown_scroll() {
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        // Looks for the active window whose name contains "/help-contents_", the child that holds
        // the topic text, and reads its vertical scroll.
        for (const ImGuiWindow* window : g.Windows) {
            if (window->Active && std::string_view(window->Name).find("/help-contents_") != std::string_view::npos) {
                return window->Scroll.y;
            }
        }
        // A missing text window becomes a test failure plus the impossible offset −1, not a crash.
        ADD_FAILURE() << "no topic text shown";
        return -1;
    }

    ImguiFrames frames_;
    HelpTopic topic_ = HelpTopic::HowItWorks;
    // The palette is held by reference, so colour checks use whatever palette is current when they
    // run.
    const ui::Palette& palette_ = ui::current_palette();
};

// Every topic starts with its title; the rows name all four, and a click
// shows the clicked topic in the same frame's text.
TEST_F(HelpSheetTest, ClickingARowShowsItsTopicAndClickingItAgainChangesNothing) {
    // With the pointer away, all four titles appear in the rows. Only the first topic's text is
    // shown, not the Destinations text.
    std::string drawn = frame_text(frames_, kAway, body(860));
    for (HelpTopic topic : kHelpTopics) EXPECT_TRUE(shows(drawn, help_topic_title(topic))) << help_topic_name(topic);
    EXPECT_TRUE(shows(drawn, "Pick where the video goes"));
    EXPECT_FALSE(shows(drawn, "Limits checked"));

    // Row 1 is clicked twice to check that clicking the selected row keeps it selected. Rows 3 and
    // 0 then check both ends of the list.
    for (const auto& [row, topic] : std::vector<std::pair<size_t, HelpTopic>>{
             {1, HelpTopic::Destinations}, {1, HelpTopic::Destinations}, {3, HelpTopic::Privacy},
             {0, HelpTopic::HowItWorks}}) {
        frames_.click(row_centre(row), body(860));
        EXPECT_EQ(topic_, topic) << "row " << row;
    }
    // After switching back to Destinations, the text area must show only its text.
    frames_.click(row_centre(1), body(860));
    drawn = frame_text(frames_, kAway, body(860));
    EXPECT_TRUE(shows(drawn, "Limits checked 2026-11-15."));
    EXPECT_FALSE(shows(drawn, "Pick where the video goes"));
}

// The selected row is filled in the strong accent, a hovered one in the
// hover fill.
TEST_F(HelpSheetTest, SelectedRowIsStrongAccentAndHoveredRowIsHoverFill) {
    // Row 0 stays selected while the pointer hovers row 2.
    frame_text(frames_, row_centre(2), body(860));
    // Filled shapes are drawn half a point in from their edges, with a
    // fading fringe outside.
    const ImRect selected = testing::color_extent(testing::test_area_list(), palette_.accent_strong);
    // The selected row spans 240 points across and 40 down from the origin.
    EXPECT_NEAR(selected.Min.x, kOrigin.x, 0.51f);
    EXPECT_NEAR(selected.Max.x, kOrigin.x + 240, 0.51f);
    EXPECT_NEAR(selected.Min.y, kOrigin.y, 0.51f);
    EXPECT_NEAR(selected.Max.y, kOrigin.y + 40, 0.51f);
    const ImRect hovered = testing::color_extent(testing::test_area_list(), palette_.fill_hover);
    // Row 2 starts 2 × 44 = 88 below the origin, at y 188, and ends 40 lower, at 228.
    EXPECT_NEAR(hovered.Min.y, kOrigin.y + 2 * 44, 0.51f);
    EXPECT_NEAR(hovered.Max.y, kOrigin.y + 2 * 44 + 40, 0.51f);
}

// Tab puts the keyboard on the rows and Down moves it on; Enter or Space
// chooses the row that shows the focus ring.
TEST_F(HelpSheetTest, RowsAreChosenFromTheKeyboard) {
    // The whole scenario runs once per activation key, each time with a fresh ImguiFrames and
    // topic_ reset.
    for (const ImGuiKey activate : {ImGuiKey_Enter, ImGuiKey_Space}) {
        SCOPED_TRACE(activate == ImGuiKey_Enter ? "Enter" : "Space");
        ImguiFrames frames;
        topic_ = HelpTopic::HowItWorks;
        frame_text(frames, kAway, body(860));
        // The test area's context lives on from the round before: a click
        // away hides the focus left on a row there, so Tab starts afresh.
        frames.click(kAway, body(860));
        testing::press_key(frames, kAway, ImGuiKey_Tab, body(860));
        // The focus ring is drawn in the accent colour scaled by 0.85. An extent with Min above
        // Max means nothing in that colour was drawn.
        const auto ring = [&] { return testing::color_extent(testing::test_area_list(), palette_.accent.scaled(0.85f)); };
        // The toolkit may keep the ring hidden after Tab until an arrow key.
        const auto before_third_row = [&] {
            // Keep pressing while the ring is missing or its centre lies more than a point above
            // the third row's centre.
            return ring().Min.y > ring().Max.y || ring().GetCenter().y < row_centre(2).y - 1;
        };
        // At most five Down presses. A ring that never reaches the third row ends the loop, and
        // the checks below fail.
        for (int presses = 0; presses < 5 && before_third_row(); ++presses) {
            testing::press_key(frames, kAway, ImGuiKey_DownArrow, body(860));
        }
        // One more frame with no input. The topic must still be the first, since moving the focus
        // alone chooses nothing.
        frames.frame(kAway, false, body(860));
        EXPECT_EQ(topic_, HelpTopic::HowItWorks) << "moving the focus chooses nothing";
        ASSERT_LE(ring().Min.y, ring().Max.y) << "no focus ring";
        EXPECT_NEAR(ring().GetCenter().y, row_centre(2).y, 1.0f);
        // The ring reaches more than 2 points left of the rows' left edge, so it is drawn outside
        // the row it marks.
        EXPECT_LT(ring().Min.x, kOrigin.x - 2);

        testing::press_key(frames, kAway, activate, body(860));
        // The third row is Formats by kHelpTopics order, so activating it selects Formats and
        // shows its Sound paragraph.
        EXPECT_EQ(topic_, HelpTopic::Formats);
        EXPECT_TRUE(shows(frame_text(frames, kAway, body(860)), "Stereo AAC at 128 kbit/s"));
    }
}

// The navigation keeps 240 points in a narrow sheet; the divider runs the
// body's height 16 points right of it.
TEST_F(HelpSheetTest, NavigationStays240WideAndTheDividerIsTheBodysHeight) {
    // The divider must sit in the same place at 860 and at 400 points, so the navigation does not
    // shrink in a narrow sheet.
    for (const float width : {860.0f, 400.0f}) {
        frame_text(frames_, kAway, body(width));
        // The test area's own outline is in the border colour too: look right of the rows only.
        ImRect divider(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
        for (const ImDrawVert& v : testing::test_area_list()->VtxBuffer) {
            // Only border-coloured vertices between 240 and 300 points right of the origin count.
            if (v.col == palette_.border.to_imgui() && v.pos.x > kOrigin.x + 240 && v.pos.x < kOrigin.x + 300) {
                divider.Add(v.pos);
            }
        }
        // 256.5 is 240 for the navigation plus 16, plus half a point.
        EXPECT_NEAR(divider.GetCenter().x, kOrigin.x + 256.5f, 0.01f) << width;
        EXPECT_NEAR(divider.Min.y, kOrigin.y, 0.5f) << width;
        EXPECT_NEAR(divider.Max.y, kOrigin.y + 500, 0.5f) << width;  // 760 − 260
    }
}

// A link shows its host, hovers its whole address, and a click hands the
// address to the desktop's opener.
TEST_F(HelpSheetTest, LinkShowsItsHostHoversItsAddressAndOpensIt) {
    // The stub takes the opener's place, and wait_for_call reports the arguments it received.
    const testing::StubOpener opener;
    topic_ = HelpTopic::Destinations;
    const std::string drawn = frame_text(frames_, kAway, body(860));
    for (const char* host : {"support.discord.com", "x.com", "theverge.com", "discord.com"}) {
        EXPECT_TRUE(shows(drawn, host)) << host;
    }
    // No full address appears in the drawn text, only hosts.
    EXPECT_FALSE(shows(drawn, "https://")) << "only hosts are shown";
    EXPECT_FALSE(shows(drawn, "www.theverge.com"));

    const std::optional<ImVec2> at = text_position("theverge.com");
    ASSERT_TRUE(at);
    // The point lands 10 points right of and 6 points below the label's text position, inside the
    // label.
    const ImVec2 on_link{at->x + 10, at->y + 6};
    const std::string hovering = frame_text(frames_, on_link, body(860));
    // While hovered, the whole address appears in the drawn text.
    EXPECT_TRUE(shows(hovering, "https://www.theverge.com/discord"));

    frames_.click(on_link, body(860));
    // No call yields nullopt. The ASSERT stops the test before it is dereferenced.
    const std::optional<std::vector<std::string>> call = opener.wait_for_call();
    ASSERT_TRUE(call);
    EXPECT_EQ(*call, std::vector<std::string>{"https://www.theverge.com/discord"});
    // Opening a link leaves the selected topic unchanged.
    EXPECT_EQ(topic_, HelpTopic::Destinations);
}

// Links that share a host in different rows are separate widgets: the
// second of two same-named links answers its own click.
TEST_F(HelpSheetTest, LinksWithTheSameHostInTwoRowsAreDistinct) {
    const testing::StubOpener opener;
    topic_ = HelpTopic::Destinations;
    frame_text(frames_, kAway, body(860));
    // Index 1 is the second occurrence, in the Nitro Basic row, which carries the same address as
    // the Free row.
    const std::optional<ImVec2> second = text_position("support.discord.com", 1);
    ASSERT_TRUE(second);
    frames_.click({second->x + 10, second->y + 6}, body(860));
    const std::optional<std::vector<std::string>> call = opener.wait_for_call();
    ASSERT_TRUE(call);
    // One click gives exactly one address, so the two same-named links did not both answer it.
    EXPECT_EQ(call->size(), 1u);
    EXPECT_TRUE(testing::StubOpener::children_reaped());
}

// In a 640 × 560 window every topic scrolls; each keeps its own offset and
// a topic shown for the first time starts at the top.
TEST_F(HelpSheetTest, EachTopicKeepsItsOwnScrollPosition) {
    // A 560-point window gives a body of 560 − 260 = 300 points, short enough that every topic
    // overflows.
    ImGui::GetIO().DisplaySize = {640, 560};
    const float width = 592;  // 640 − 48
    // A point inside the topic text, right of the navigation and below its top.
    const ImVec2 text_area{kOrigin.x + 300, kOrigin.y + 150};
    // The first frame puts the pointer over the text. The negative wheel value scrolls down, and
    // two more frames let the scroll take effect before the offset is read.
    const auto scroll_down = [&](int notches) {
        frames_.frame(text_area, false, body(width));
        ImGui::GetIO().MouseWheel = -static_cast<float>(notches);
        frames_.frame(text_area, false, body(width));
        frames_.frame(text_area, false, body(width));
        return shown_scroll();
    };
    frame_text(frames_, kAway, body(width));
    // Nothing has scrolled yet, so the first topic starts at 0.
    EXPECT_EQ(shown_scroll(), 0);
    const float how_it_works = scroll_down(3);
    EXPECT_GT(how_it_works, 0);

    frames_.click(row_centre(1), body(width));
    ASSERT_EQ(topic_, HelpTopic::Destinations);
    EXPECT_EQ(shown_scroll(), 0) << "a new topic opens at the top";
    const float destinations = scroll_down(1);
    EXPECT_GT(destinations, 0);
    // Three notches and one notch give different offsets, so a single offset shared by all topics
    // would fail here.
    EXPECT_NE(destinations, how_it_works);

    frames_.click(row_centre(0), body(width));
    ASSERT_EQ(topic_, HelpTopic::HowItWorks);
    // The exact offset comes back on returning to the topic.
    EXPECT_EQ(shown_scroll(), how_it_works);
    frames_.click(row_centre(1), body(width));
    EXPECT_EQ(shown_scroll(), destinations);
}

// [SECTION] Footer

TEST(HelpFooter, VersionInSecondaryTextAndDoneAtTheBodysRightEnd) {
    // The footer is checked in both the light and the dark theme.
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ImguiFrames frames(dark);
        HelpTopic topic = HelpTopic::HowItWorks;
        bool done = false;
        // The body sets where the row ends; the footer row lies below it.
        const auto sheet = [&] {
            // The body is drawn first. The cursor is then moved to y 700, so the footer row starts
            // there, below the body.
            help_body(860, topic);
            ImGui::SetCursorScreenPos({20, 700});
            help_footer(done);
        };
        const std::string drawn = frame_text(frames, {5, 5}, sheet);
        // The version is shown with its build number in parentheses.
        EXPECT_TRUE(shows(drawn, "Tamsel 1.0.0 (202611171833)"));
        const ui::Color secondary = ui::Color::hex(dark ? 0xBEBEC2 : 0x5E5E62);
        // This pins the theme's secondary text colour, so the version check below also holds the
        // palette to these values.
        EXPECT_EQ(ui::current_palette().text_secondary, secondary);
        const std::optional<ImVec2> version = text_position("Tamsel 1.0.0");
        ASSERT_TRUE(version);
        // The version text starts at the footer's left edge, x 20.
        EXPECT_NEAR(version->x, 20, 1);

        // This colour covers both the selected row and the button. The box's lower-right corner
        // comes from the button.
        const ImRect button = testing::color_extent(testing::test_area_list(), ui::current_palette().accent_strong);
        // The selected row and the Done button share the colour: the button is the lower one.
        const std::optional<ImVec2> label = text_position("Done");
        ASSERT_TRUE(label);
        // The button ends 812 points right of the footer's left edge, at x 832, and 32 points
        // below the footer row's top, at y 732.
        EXPECT_NEAR(button.Max.x, 20 + 812, 0.5);
        EXPECT_NEAR(button.Max.y, 732, 0.5);
        EXPECT_FALSE(done);
        // Clicking inside the Done label sets done; drawing alone had left it false.
        frames.click({label->x + 4, label->y + 6}, sheet);
        EXPECT_TRUE(done);
    }
}

TEST(HelpFooter, VersionTextIsPaintedInTheThemesSecondaryColour) {
    for (const bool dark : {false, true}) {
        ImguiFrames frames(dark);
        bool done = false;
        // The footer is drawn alone, so the secondary colour found here can come only from the
        // footer.
        frame_text(frames, {5, 5}, [&] { help_footer(done); });
        EXPECT_TRUE(testing::painted(testing::test_area_list(), ui::Color::hex(dark ? 0xBEBEC2 : 0x5E5E62)))
            << (dark ? "dark" : "light");
    }
}

}  // namespace
}  // namespace tamsel
