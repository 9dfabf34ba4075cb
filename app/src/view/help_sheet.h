#pragma once
// The help sheet: a column of four topics at the left and the chosen topic's
// text at the right, in a scroll area of its own for each topic; the
// program's version and Done in the footer.
//
// A topic's text is a list of blocks (headings, paragraphs, rows of links)
// rebuilt every frame; the Destinations topic is made from the destination
// table, so its limits, picture sizes and links are the planner's own.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/app.h"
#include "ui/color.h"
#include "ui/icons.h"

namespace tamsel {

// The help sheet's body: the topic list at the left and the chosen topic's
// scrolling text; `width` = sheet width.
void help_body(float width, HelpTopic& topic);
// Its footer contents (inside the footer row): the version at the left,
// Show log and Done at the right end of the body's width.
void help_footer(bool& done);

// The footer's button that shows the program's log in the file manager, for
// a report of a copy that failed, and its hover text.
inline constexpr char kShowLogLabel[] = "Show log";
inline constexpr char kShowLogHover[] = "Shows tamsel.log in the file manager, to attach to a report";

// Shows the log file in the file manager, selected where the file manager
// can select it, else opens its folder (made first when missing).
void show_log();

// [SECTION] Topics

inline constexpr std::array<HelpTopic, 4> kHelpTopics = {HelpTopic::HowItWorks, HelpTopic::Destinations,
                                                         HelpTopic::Formats, HelpTopic::Privacy};

// "HowItWorks", "Destinations", "Formats", "Privacy".
std::string_view help_topic_name(HelpTopic topic);
// The title of the topic's row and of its text: "How Tamsel fits a video" …
std::string_view help_topic_title(HelpTopic topic);
ui::IconKind help_topic_icon(HelpTopic topic);


// One block of a topic's text.
struct HelpBlock {
    enum class Kind : std::uint8_t { Heading = 0, Paragraph = 1, Links = 2 };

    Kind kind = Kind::Paragraph;
    std::string text;                // Heading, Paragraph
    std::vector<std::string> links;  // Links: web addresses, in order

    static HelpBlock heading(std::string text) { return {Kind::Heading, std::move(text), {}}; }
    static HelpBlock paragraph(std::string text) { return {Kind::Paragraph, std::move(text), {}}; }
    static HelpBlock link_row(std::vector<std::string> links) { return {Kind::Links, {}, std::move(links)}; }

    bool operator==(const HelpBlock&) const = default;
};

// The topic's text under its title, block by block.
std::vector<HelpBlock> help_blocks(HelpTopic topic);

// [SECTION] Sheet parts

// The height of the body in a window whose screen rectangle is
// `screen_height` high: 260 less, kept within 240–520.
float help_body_height(float screen_height);

// The topic rows, 240 wide; a click (or Enter or Space while a row has
// focus) makes its topic the chosen one at once.
void help_navigation(HelpTopic& topic);

// The topic's title and blocks, in the current column.
void help_contents(HelpTopic topic, ui::Color text);

// A wrapping row of links, each showing its address's host and the whole
// address while hovered; a click opens the address in the browser.
void help_links(const std::vector<std::string>& addresses);

// "Tamsel 1.0.0 (202611171833)"
std::string help_version_text();

}  // namespace tamsel
