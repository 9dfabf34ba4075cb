#pragma once
// The central panel: the empty drop zone, or one card per video in a
// scrolling list. Cards never change the queue while they are drawn: their
// buttons record card actions, which run in order after the whole list.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "destinations.h"
#include "jobs/queue.h"
#include "state/poster_textures.h"
#include "ui/theme.h"

namespace tamsel {

struct App;

// One deferred operation of a job card.
struct CardAction {
    enum class Kind : std::uint8_t {
        Remove,
        SetDestination,
        OpenTrim,
        SetTrim,
        AllowLowQuality,
        CancelJob,
        TryAgain,
        MakeAgain,
        PlayCopy,
        CopyToClipboard,
        ShowInFolder,
        DragOut,
    };
    Kind kind = Kind::Remove;
    std::uint64_t job = 0;            // the job's actions
    std::filesystem::path path;       // the finished copy's actions
    Destination destination;          // SetDestination
    double start = 0;                 // SetTrim
    double end = 0;                   // SetTrim

    static CardAction for_job(Kind kind, std::uint64_t job) { return {kind, job, {}, {}, 0, 0}; }
    static CardAction for_copy(Kind kind, std::filesystem::path path) { return {kind, 0, std::move(path), {}, 0, 0}; }
};
using CardActions = std::vector<CardAction>;

// What every card is given besides its job.
struct CardInputs {
    bool hevc_available = true;     // the HEVC "Smaller" row is offered
    double custom_megabytes = 25;  // the custom row's size
};

// The central panel: drop zone or list, then the frame's actions. Draws into
// the current area, which it fills and scrolls. Only the cards in view and
// near it are drawn (and a few that Tab needs); the others keep the height
// they had when last drawn. True when the list moved under the pointer as
// cards were measured: the frame is then not one to show.
bool job_list(App& app);

// The panel while there is no job.
void empty_drop_zone(App& app);

// How the empty list's block sits in a drop zone `zone_height` high, given
// the heights its title, intro and hint lines take: the space above it, the
// factor on the spaces between its items (16, 6, 16, 16 at full size), and
// whether the last hint line is shown, and the circle's diameter. In a short
// zone the spaces shrink first, evenly with a margin below the block, down to
// two fifths; then the hint line is left out, then the spaces go; the circle
// gives way last, and is left out below 40 points.
struct EmptyBlockLayout {
    float top = 16;
    float spacing = 1;
    bool hint = true;
    float circle = 112;
};
// Without a hint line (none: nothing in the app menu makes it true) the
// rest of the block is centred as the whole would be.
EmptyBlockLayout empty_block_layout(float zone_height, float title, float intro, std::optional<float> hint);

// What drawing one card gave: its height, and whether one of its controls
// has the keyboard.
struct CardDrawn {
    float height = 0;
    bool has_keyboard = false;
};

// One card at the cursor, `card_width` wide.
CardDrawn job_card(float card_width, const Job& job, const std::optional<PosterTexture>& texture,
                   CardActions& actions, const CardInputs& inputs, const ui::Palette& palette);

// Carries out the actions in the order recorded.
void run_card_actions(App& app, const CardActions& actions);

// The card width and left margin in a list `available` points wide.
struct ListColumns {
    float card_width = 0;
    float left_margin = 0;
};
ListColumns list_columns(float available);

// The card's inputs from the App: HEVC offered unless the check found no
// encoder; the custom size when within 1 to 4000, else 25.
CardInputs card_inputs(const App& app);

// [SECTION] Card parts

// The card's length badge text: "0:59", "1:02:05"; none without a length.
std::optional<std::string> length_badge_text(const Job& job);

// Where the picture of a w × h texture goes in the slot, and which corners
// meet the slot's (those are rounded).
struct PictureFit {
    ImRect rect;
    ImDrawFlags corners = ImDrawFlags_RoundCornersNone;
};
PictureFit fit_picture(const ImRect& slot, float width, float height);

// The slot on the left of a card (poster, badges, drag handle).
void card_thumbnail(const Job& job, const std::optional<PosterTexture>& texture, CardActions& actions);

// The pill's text of a destination: "Discord · 20 MB", "25 MB", "Smaller (H.264)".
std::string destination_choice_text(const Destination& destination);

// Whether a card still offers its destination pill.
bool destination_may_change(JobState state);

// The rows of the card's destination menu, in order (separators aside).
std::vector<Destination> destination_menu_rows(const Job& job, const CardInputs& inputs);

// The right-hand column of a card, `width` wide.
void card_body(float width, const Job& job, CardActions& actions, const CardInputs& inputs,
               const ui::Palette& palette);

// The plan of a job that has facts: summary and notes, the too-long verdict
// with its choices, or the already-compact remark.
void plan_panel(const ui::Palette& palette, const Job& job, float width, CardActions& actions);

// A one-line text and buttons after it in a row `width` wide; the index of
// the button clicked in this frame.
std::optional<std::size_t> text_with_buttons(float width, std::string_view text, ui::Color color,
                                             const std::vector<std::string>& labels);

// A card's poster room, in points: posters are read at this size.
inline constexpr float kCardPosterWidth = 136;
inline constexpr float kCardPosterHeight = 77;

// The status line under the progress bar.
std::string encoding_status_text(const Job& job, std::chrono::steady_clock::time_point now);

// A Reading card's line: "Reading the video…", or while a file that states
// no length is read through to measure it, "Measuring the video’s length…
// 42 %".
std::string reading_status_text(const Job& job);

// How far the videos being read and copied are, as their cards show it (the
// percentage, the time left): a window that draws only when this changes
// misses no progress it would show.
std::string progress_shown(const std::vector<Job>& jobs, std::chrono::steady_clock::time_point now);

// What a screen reader is told of a card: its item in the list (keyed by
// the job, whether the card is drawn or not), and the line that says where
// the job stands, as the card shows it ("Reading the video…", the plan, the
// progress, the result, the failure).
ImGuiID card_accessible_key(std::uint64_t job_id);
std::string card_state_text(const Job& job, std::chrono::steady_clock::time_point now);

// The line under a finished copy's buttons.
std::string saved_line(const Job& job);

// Drags the finished copy out of the window into another program; returns
// when it was dropped or given up. False when no drag could start.
bool drag_out_copy(const std::filesystem::path& path);

}  // namespace tamsel
