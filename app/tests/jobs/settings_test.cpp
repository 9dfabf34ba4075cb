/*
 * Tests the settings code: prefs_text writes a Prefs as JSON text, parse_prefs reads either that
 * object form or a positional list back, and save_prefs, load_prefs and delete_prefs keep it in a
 * file under the cache folder. Parsing is all or nothing, so one bad field makes a caller fall
 * back to default_prefs as a whole. Saves go through settings.json.tmp before replacing
 * settings.json, so a failed save keeps the old file. save_settings wraps save_prefs and reports a
 * failure as a toast on a Queue, once, with one repaint. The file tests point environment
 * variables at a temporary folder, so nothing outside it is touched.
 */
#include "jobs/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>
#include <limits>

#include "folders.h"
#include "jobs/queue.h"
#include "test_support.h"

namespace tamsel {
namespace {

using testing::folder_names;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The exact text prefs_text gives for default_prefs, down to the two-space indent and 25.0 with
// its fraction. Its key order is also the order of the list form, so destination is index 0 and
// update_question_answered is index 9.
constexpr char kDefaultText[] =
    "{\n"
    "  \"destination\": \"discord\",\n"
    "  \"custom_megabytes\": 25.0,\n"
    "  \"discord_tier\": \"free\",\n"
    "  \"smaller_codec\": \"hevc\",\n"
    "  \"concurrency\": 1,\n"
    "  \"output_folder\": null,\n"
    "  \"appearance\": \"system\",\n"
    "  \"check_updates\": false,\n"
    "  \"last_update_check\": null,\n"
    "  \"update_question_answered\": false\n"
    "}";

// A file as the program wrote it before it asked about automatic update
// checks: checks on, and no answer.
constexpr char kFileBeforeTheQuestion[] =
    "{\n"
    "  \"destination\": \"email\",\n"
    "  \"custom_megabytes\": 25.0,\n"
    "  \"discord_tier\": \"free\",\n"
    "  \"smaller_codec\": \"hevc\",\n"
    "  \"concurrency\": 1,\n"
    "  \"output_folder\": null,\n"
    "  \"appearance\": \"system\",\n"
    "  \"check_updates\": true,\n"
    "  \"last_update_check\": 1765700000\n"
    "}";

// Starts from the defaults and applies one edit, so each expected Prefs differs from the defaults
// only in the fields the lambda sets.
Prefs changed(const std::function<void(Prefs&)>& change) {
    Prefs prefs = default_prefs();
    change(prefs);
    return prefs;
}

// Compared byte for byte, so any change to spacing, key order or number form breaks this test.
TEST(Settings, DefaultFileText) { EXPECT_EQ(prefs_text(default_prefs()), kDefaultText); }

TEST(Settings, LoadsWhatTheFileHoldsOrTheDefaultsAsAWhole) {
    const Prefs defaults = default_prefs();
    // why names the case in SCOPED_TRACE. Where a case expects the defaults despite a valid key
    // beside the bad one, as with concurrency 256 next to destination email, it shows that one bad
    // field discards the whole file and not just that field.
    const struct {
        const char* why;
        std::string text;
        Prefs expected;
    } cases[] = {
        {"empty file", "", defaults},
        {"empty object", "{}", defaults},
        {"empty list", "[]", defaults},
        {"the default file", kDefaultText, defaults},
        {"only appearance", R"({"appearance": "dark"})", changed([](Prefs& p) { p.appearance = Appearance::Dark; })},
        {"appearance as a variant object", R"({"appearance": {"light": null}})",
         changed([](Prefs& p) { p.appearance = Appearance::Light; })},
        {"appearance object with a value", R"({"appearance": {"light": 1}})", defaults},
        {"appearance object with two words", R"({"appearance": {"light": null, "dark": null}})", defaults},
        {"unknown appearance word", R"({"appearance": "purple", "destination": "email"})", defaults},
        {"appearance in capitals", R"({"appearance": "Dark"})", defaults},
        {"unknown key next to valid ones", R"({"colour": [1, {"x": 2}], "destination": "email"})",
         changed([](Prefs& p) { p.destination = "email"; })},
        {"concurrency 3 is kept", R"({"concurrency": 3})", changed([](Prefs& p) { p.concurrency = 3; })},
        {"concurrency 255", R"({"concurrency": 255})", changed([](Prefs& p) { p.concurrency = 255; })},
        {"concurrency 256", R"({"concurrency": 256, "destination": "email"})", defaults},
        {"concurrency -1", R"({"concurrency": -1})", defaults},
        {"concurrency 2.0", R"({"concurrency": 2.0})", defaults},
        {"concurrency as text", R"({"concurrency": "2"})", defaults},
        {"check_updates as text", R"({"check_updates": "false"})", defaults},
        {"check_updates false", R"({"check_updates": false})", changed([](Prefs& p) { p.check_updates = false; })},
        {"check_updates true", R"({"check_updates": true})", changed([](Prefs& p) { p.check_updates = true; })},
        {"invalid destination key is kept", R"({"destination": "nowhere"})",
         changed([](Prefs& p) { p.destination = "nowhere"; })},
        {"destination as a number", R"({"destination": 5})", defaults},
        {"destination null", R"({"destination": null})", defaults},
        {"whole custom size", R"({"custom_megabytes": 7})", changed([](Prefs& p) { p.custom_megabytes = 7; })},
        {"custom size beyond any double", R"({"custom_megabytes": 1e400})", defaults},
        {"custom size as text", R"({"custom_megabytes": "25"})", defaults},
        {"custom size null", R"({"custom_megabytes": null})", defaults},
        {"last check", R"({"last_update_check": 1765700000})",
         changed([](Prefs& p) { p.last_update_check = 1'765'700'000; })},
        {"last check at the top of its range", R"({"last_update_check": 18446744073709551615})",
         changed([](Prefs& p) { p.last_update_check = std::numeric_limits<std::uint64_t>::max(); })},
        {"last check beyond its range", R"({"last_update_check": 18446744073709551616})", defaults},
        {"last check negative", R"({"last_update_check": -1})", defaults},
        {"last check with a fraction", R"({"last_update_check": 1.5})", defaults},
        {"output folder", R"({"output_folder": "/videos/out"})",
         changed([](Prefs& p) { p.output_folder = "/videos/out"; })},
        {"output folder as a number", R"({"output_folder": 5})", defaults},
        // A relative folder would be taken from wherever the program was started.
        {"a relative output folder", R"({"output_folder": "videos/out", "destination": "email"})", defaults},
        {"an output folder in this folder", R"({"output_folder": "."})", defaults},
        {"an empty output folder", R"({"output_folder": ""})", defaults},
        {"a relative output folder in a list", R"(["email", 7.5, "free", "hevc", 1, "out"])", defaults},
        {"a comma after the closing brace", R"({"concurrency": 2},)", defaults},
        {"two values", R"({"concurrency": 2} {})", defaults},
        {"a key twice", R"({"concurrency": 2, "concurrency": 2})", defaults},
        {"byte-order mark", "\xEF\xBB\xBF{\"concurrency\": 2}", defaults},
        {"not an object", "5", defaults},
        {"null", "null", defaults},
        {"not JSON", "concurrency = 2", defaults},
        {"a list of the first values", R"(["email", 7.5])",
         changed([](Prefs& p) {
             // A list shorter than ten fills fields from the front and leaves the rest at their
             // defaults, here index 0 destination and index 1 custom_megabytes.
             p.destination = "email";
             p.custom_megabytes = 7.5;
         })},
        {"a full list", R"(["whatsapp", 3.0, "nitro", "h264", 2, "/o", "light", false, 12])",
         changed([](Prefs& p) {
             // Nine values follow kDefaultText's key order up to last_update_check, which is 12.
             // update_question_answered keeps its default.
             p.destination = "whatsapp";
             p.custom_megabytes = 3;
             p.discord_tier = "nitro";
             p.smaller_codec = "h264";
             p.concurrency = 2;
             p.output_folder = "/o";
             p.appearance = Appearance::Light;
             p.check_updates = false;
             p.last_update_check = 12;
         })},
        {"a list of ten", R"(["email", 7.5, "free", "hevc", 1, null, "system", true, null, true])",
         changed([](Prefs& p) {
             // The tenth value is update_question_answered. The next case adds an eleventh and is
             // refused whole.
             p.destination = "email";
             p.custom_megabytes = 7.5;
             p.check_updates = true;
             p.update_question_answered = true;
         })},
        {"a list too long", R"(["email", 7.5, "free", "hevc", 1, null, "system", true, null, true, 0])", defaults},
        {"the question answered yes", R"({"check_updates": true, "update_question_answered": true})",
         changed([](Prefs& p) {
             p.check_updates = true;
             p.update_question_answered = true;
         })},
        {"the question answered no", R"({"update_question_answered": true})",
         changed([](Prefs& p) { p.update_question_answered = true; })},
        {"the answer as text", R"({"update_question_answered": "true"})", defaults},
        {"the answer as null", R"({"update_question_answered": null})", defaults},
        {"the answer as a number", R"({"check_updates": true, "update_question_answered": 1})", defaults},
        {"a list with a wrong type", R"(["email", "7.5"])", defaults},
        {"blanks around the value", " \t\r\n{\"concurrency\": 2}\r\n\t ", changed([](Prefs& p) { p.concurrency = 2; })},
    };
    // Each case parses the text and, on failure, swaps in default_prefs the way a loader would, so
    // one comparison covers both accepted and refused texts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Result<Prefs> parsed = parse_prefs(c.text);
        EXPECT_EQ(parsed ? *parsed : default_prefs(), c.expected);
    }
}

// New settings and settings from before the question have no answer: no
// automatic check runs until the user gives one, whatever check_updates says.
TEST(Settings, AutomaticChecksWaitForTheAnswer) {
    // The defaults leave the question unanswered, so no automatic check runs even before
    // check_updates is looked at.
    EXPECT_FALSE(automatic_update_checks(default_prefs()));
    // This text has no update_question_answered key, so that field keeps its default false while
    // check_updates is still read as true.
    const Result<Prefs> old = parse_prefs(kFileBeforeTheQuestion);
    ASSERT_TRUE(old) << old.error();
    EXPECT_EQ(old->destination, "email");
    EXPECT_EQ(old->last_update_check, 1'765'700'000U);
    EXPECT_TRUE(old->check_updates);
    EXPECT_FALSE(old->update_question_answered);
    EXPECT_FALSE(automatic_update_checks(*old));
    // A list written before the question, nine values long, reads the same.
    const Result<Prefs> old_list = parse_prefs(R"(["email", 25.0, "free", "hevc", 1, null, "system", true, 12])");
    ASSERT_TRUE(old_list) << old_list.error();
    EXPECT_FALSE(old_list->update_question_answered);
    EXPECT_FALSE(automatic_update_checks(*old_list));

    // A truth table over the two flags: automatic checks run only in the one row where both are
    // true.
    const struct {
        bool check_updates;
        bool answered;
        bool automatic;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(automatic_update_checks(changed([&](Prefs& p) {
                      p.check_updates = c.check_updates;
                      p.update_question_answered = c.answered;
                  })),
                  c.automatic)
            << c.check_updates << c.answered;
    }
}

// Builds the written text with each line feed preceded by a carriage return. JSON counts a
// carriage return as whitespace, so the parse must give the same Prefs.
TEST(Settings, CarriageReturnsReadLikeLineFeeds) {
    std::string crlf;
    const Prefs prefs = changed([](Prefs& p) {
        p.destination = "custom:7.5";
        p.concurrency = 2;
    });
    const std::string text = *prefs_text(prefs);
    // For each '\n' a '\r' is appended first, so "a\nb" becomes "a\r\nb".
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    ASSERT_TRUE(parse_prefs(crlf));
    EXPECT_EQ(*parse_prefs(crlf), prefs);
}

// Every field is set away from its default, so a field that was dropped or misread on either side
// would show in the final comparison.
TEST(Settings, EveryFieldSurvivesAWriteAndARead) {
    const Prefs prefs = changed([](Prefs& p) {
        p.destination = "custom:2.5";
        p.custom_megabytes = 1234.5678;
        p.discord_tier = "basic";
        p.smaller_codec = "h264";
        p.concurrency = 2;
        // A folder with a non-ASCII letter, quotes, a backslash and a tab tests each kind of
        // escaping at once.
        p.output_folder = "/home/ann/Vidéos/\"quoted\" \\ and\ttab";
        p.appearance = Appearance::Dark;
        p.check_updates = false;
        p.last_update_check = 1'765'700'000;
        p.update_question_answered = true;
    });
    const std::optional<std::string> text = prefs_text(prefs);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"output_folder\": \"/home/ann/Vidéos/\\\"quoted\\\" \\\\ and\\ttab\""), std::string::npos)
        << *text;
    const Result<Prefs> read = parse_prefs(*text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, prefs);
}

// Whole numbers keep a ".0" (25 gives "25.0", 4000 gives "4000.0") until exponent form is shorter
// (1e21 gives "1e+21"). Each form must read back to the identical double.
TEST(Settings, CustomSizesAreWrittenInTheirShortestForm) {
    const struct {
        double megabytes;
        const char* written;
    } cases[] = {{25, "25.0"}, {2.5, "2.5"}, {0.1, "0.1"}, {4000, "4000.0"}, {1e21, "1e+21"}, {1234.5678, "1234.5678"}};
    for (const auto& c : cases) {
        const std::string text = *prefs_text(changed([&](Prefs& p) { p.custom_megabytes = c.megabytes; }));
        // The trailing ",\n" pins the value as a complete field followed by the next key, not a
        // prefix of a longer number.
        EXPECT_NE(text.find(std::string("\"custom_megabytes\": ") + c.written + ",\n"), std::string::npos) << text;
        EXPECT_EQ(parse_prefs(text)->custom_megabytes, c.megabytes);
    }
}

// NaN and infinity have no JSON form, so the size is written as the default 25.0 and the save is
// not refused.
TEST(Settings, ASizeThatIsNoNumberIsWrittenAsTheDefault) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const Prefs prefs = changed([&](Prefs& p) {
            p.custom_megabytes = bad;
            p.concurrency = 2;
        });
        const Result<Prefs> read = parse_prefs(*prefs_text(prefs));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->custom_megabytes, 25.0);
        // concurrency 2 surviving shows that only the size fell back, not the whole Prefs.
        EXPECT_EQ(read->concurrency, 2);  // the rest is kept
    }
}

// An output folder that is not valid UTF-8 is written as absent, so it reads back empty, while the
// other fields are still written.
TEST(Settings, AFolderNameThatIsNotUtf8IsLeftOutAndTheRestIsSaved) {
    const Prefs prefs = changed([](Prefs& p) {
        p.output_folder = std::string("/videos/\xFF\xFE");
        p.concurrency = 2;
    });
    const Result<Prefs> read = parse_prefs(*prefs_text(prefs));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->output_folder);
    EXPECT_EQ(read->concurrency, 2);
}

// Unlike the folder, a destination that is not valid UTF-8 makes prefs_text return no text at all.
TEST(Settings, TextsThatAreNotUtf8CannotBeWritten) {
    EXPECT_FALSE(prefs_text(changed([](Prefs& p) { p.destination = "\xC3\x28"; })));
}

TEST(Settings, ControlCharactersAreEscaped) {
    const Prefs prefs = changed([](Prefs& p) { p.destination = std::string("a\x01\nb"); });
    const std::string text = *prefs_text(prefs);
    EXPECT_NE(text.find(R"("destination": "a\u0001\nb")"), std::string::npos) << text;
    EXPECT_EQ(*parse_prefs(text), prefs);
}

// Members are built in declaration order, so cache_ exists before cache_env_ reads its path. With
// both variables set, prefs_path resolves to cache_/automation-settings/settings.json, as the
// first test asserts.
class SettingsFile : public ::testing::Test {
protected:
    TempDir cache_;
    ScopedEnv automation_{"TAMSEL_AUTOMATION", "script"};
    ScopedEnv cache_env_{"TAMSEL_CACHE_DIR", cache_.path().native()};
    fs::path folder_ = cache_ / "automation-settings";
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndTheFirstSaveCreatesIt) {
    ASSERT_EQ(prefs_path(), folder_ / "settings.json");
    EXPECT_EQ(load_prefs(), default_prefs());
    // Loading with no file must not create the settings folder.
    EXPECT_FALSE(fs::exists(folder_));  // reading writes nothing

    ASSERT_TRUE(save_prefs(default_prefs()));
    EXPECT_EQ(read_file(folder_ / "settings.json"), kDefaultText);
    // After a successful save the folder holds only settings.json, so the temporary file was
    // renamed or removed.
    EXPECT_EQ(folder_names(folder_), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, SavedChoicesAreLoadedBack) {
    const Prefs prefs = changed([](Prefs& p) {
        p.destination = "email";
        p.appearance = Appearance::Light;
        p.last_update_check = 99;
    });
    ASSERT_TRUE(save_prefs(prefs));
    EXPECT_EQ(load_prefs(), prefs);
    // The second save replaces the whole file, so destination returns to the default "discord"
    // rather than keeping "email".
    ASSERT_TRUE(save_prefs(changed([](Prefs& p) { p.concurrency = 2; })));
    EXPECT_EQ(load_prefs().concurrency, 2);
    EXPECT_EQ(load_prefs().destination, "discord");
}

TEST_F(SettingsFile, ABadFileGivesDefaultsAndStaysUntilTheNextSave) {
    fs::create_directories(folder_);
    write_file(folder_ / "settings.json", R"({"concurrency": 256})");
    // concurrency 256 is out of range, so the load falls back to the defaults but leaves the file
    // as it was. Only a save replaces it.
    EXPECT_EQ(load_prefs(), default_prefs());
    EXPECT_EQ(read_file(folder_ / "settings.json"), R"({"concurrency": 256})");
    ASSERT_TRUE(save_prefs(default_prefs()));
    EXPECT_EQ(read_file(folder_ / "settings.json"), kDefaultText);
}

TEST_F(SettingsFile, AFailedWriteLeavesTheOldFile) {
    ASSERT_TRUE(save_prefs(changed([](Prefs& p) { p.destination = "email"; })));
    const std::string before = read_file(folder_ / "settings.json");
    // The temporary file's name is taken by a folder, so it cannot be written.
    fs::create_directory(folder_ / "settings.json.tmp");
    // The temporary file cannot be written, so the save fails before settings.json is touched. The
    // earlier contents and the loaded destination stay "email".
    EXPECT_FALSE(save_prefs(changed([](Prefs& p) { p.destination = "whatsapp"; })));
    EXPECT_EQ(read_file(folder_ / "settings.json"), before);
    EXPECT_EQ(load_prefs().destination, "email");
}

TEST_F(SettingsFile, AnUnwritableFolderFailsInTheSystemsWords) {
    write_file(cache_ / "file", "x");
    // Points the cache folder beneath a regular file, which overrides the fixture's value, so
    // creating the settings folder fails with the system's "Not a directory".
    const ScopedEnv beneath_file("TAMSEL_CACHE_DIR", (cache_ / "file").native());
    const Result<void> saved = save_prefs(default_prefs());
    ASSERT_FALSE(saved);
    // The message quotes the folder that could not be made and the system's own error text, then
    // says changes last until the program closes.
    EXPECT_EQ(saved.error(), "Tamsel couldn’t write “" + (cache_ / "file" / "automation-settings").native() +
                                 "”: Not a directory. Your changes last until Tamsel closes, and each change tries "
                                 "again.");
    EXPECT_EQ(load_prefs(), default_prefs());
    // Deletes with the cache folder still beneath a file, so there is nothing to remove.
    delete_prefs();
}

// What stands in the way of the saves of one run.
TEST_F(SettingsFile, AFailedSaveIsToldOnceAndEachLaterSaveTriesAgain) {
    const fs::path temporary = folder_ / "settings.json.tmp";
    const fs::path settings = folder_ / "settings.json";
    const struct {
        const char* what;
        std::function<void()> block;
        std::function<void()> clear;
        std::string told;
    } cases[] = {
        {"a folder named settings.json.tmp", [&] { fs::create_directories(temporary / "inside"); },
         [&] { fs::remove_all(temporary); },
         "A folder is in the way at “" + temporary.native() + "”. Remove it, and your next change is saved."},
        {"a folder named settings.json", [&] { fs::create_directories(settings / "inside"); },
         [&] { fs::remove_all(settings); },
         "A folder is in the way at “" + settings.native() + "”. Remove it, and your next change is saved."},
        {"a file where the settings folder goes",
         [&] {
             fs::remove_all(folder_);
             write_file(folder_, "x");
         },
         [&] { fs::remove(folder_); },
         "Tamsel couldn’t write “" + folder_.native() +
             "”: Not a directory. Your changes last until Tamsel closes, and each change tries again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty settings folder and its own queue, so the toast count
        // starts again at zero.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        int repaints = 0;
        // The callback passed to new_queue counts repaints, so the test can check that the one
        // toast caused exactly one.
        const std::unique_ptr<Queue> queue = new_queue([&] { ++repaints; });
        c.block();

        save_settings(*queue, changed([](Prefs& p) { p.destination = "email"; }));
        ASSERT_EQ(queue->toast_requests.size(), 1u);
        const ToastRequest& toast = queue->toast_requests[0];
        EXPECT_EQ(toast.id, "settings-save");
        EXPECT_EQ(toast.title, "Settings couldn’t be saved");
        EXPECT_EQ(toast.body, c.told);
        EXPECT_TRUE(toast.is_error);
        EXPECT_EQ(repaints, 1);

        // Told once in a run; the next save still tries, and fails quietly.
        save_settings(*queue, changed([](Prefs& p) { p.destination = "whatsapp"; }));
        EXPECT_EQ(queue->toast_requests.size(), 1u);
        // No save got through, so there is still no file and loading gives the defaults.
        EXPECT_EQ(load_prefs(), default_prefs());

        c.clear();
        save_settings(*queue, changed([](Prefs& p) { p.destination = "discord-nitro"; }));
        EXPECT_EQ(queue->toast_requests.size(), 1u);
        // The third save after the clear writes the file without a second toast, so the toast is
        // shown once even after a later success.
        EXPECT_EQ(load_prefs().destination, "discord-nitro");
    }
}

TEST_F(SettingsFile, DeleteRemovesTheFile) {
    ASSERT_TRUE(save_prefs(default_prefs()));
    delete_prefs();
    EXPECT_FALSE(fs::exists(folder_ / "settings.json"));
    // Deleting when no file exists must neither fail nor throw.
    delete_prefs();  // nothing there: ignored
}

// Whatever stands at settings.json, a start reads at most a small regular
// file and otherwise goes on with the defaults; whatever is planted at either
// name, a save writes nothing outside the settings folder.
TEST_F(SettingsFile, OnlyASmallRegularFileIsReadAndNoPlantedLinkIsWrittenThrough) {
    const fs::path outside = cache_ / "outside.txt";
    // 2 << 20 is 2,097,152 'x' characters, so this valid JSON is just over 2 MiB. It sets
    // destination to email, so a loader that read it would not return the defaults.
    const std::string json_of_two_mebibytes =
        R"({"destination": "email", "padding": ")" + std::string(2 << 20, 'x') + R"("})";
    const struct {
        const char* why;
        std::function<void(const fs::path& settings, const fs::path& temporary)> plant;
    } cases[] = {
        {"a folder", [](const fs::path& settings, const fs::path&) { fs::create_directory(settings); }},
        {"a FIFO", [](const fs::path& settings, const fs::path&) { ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0); }},
        {"a link to /dev/zero",
         [](const fs::path& settings, const fs::path&) { fs::create_symlink("/dev/zero", settings); }},
        {"2 MiB of JSON",
         [&](const fs::path& settings, const fs::path&) { write_file(settings, json_of_two_mebibytes); }},
        {"a link planted at the temporary name",
         [&](const fs::path&, const fs::path& temporary) { fs::create_symlink(outside, temporary); }},
        {"a dangling link planted at the temporary name",
         [&](const fs::path&, const fs::path& temporary) {
             // The link's target is removed first, so a save that followed the link would create a
             // file outside the settings folder.
             fs::remove(outside);
             fs::create_symlink(outside, temporary);
         }},
        {"a link planted at settings.json",
         [&](const fs::path& settings, const fs::path&) { fs::create_symlink(outside, settings); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        write_file(outside, "not the settings");
        const fs::path settings = folder_ / "settings.json";
        const fs::path temporary = folder_ / "settings.json.tmp";
        c.plant(settings, temporary);
        // Recorded after planting, because the dangling case removes the outside file.
        const bool outside_there = fs::exists(outside);

        EXPECT_EQ(load_prefs(), default_prefs());

        // A folder at settings.json cannot be replaced by a file (the
        // temporary file then stays); anything else there is replaced.
        const Prefs chosen = changed([](Prefs& p) { p.destination = "whatsapp"; });
        // symlink_status looks at the entry itself, so only a real folder at settings.json makes
        // the save fail. A link there, even one to a folder, is replaced.
        EXPECT_EQ(save_prefs(chosen).ok(), !fs::is_directory(fs::symlink_status(settings)));
        // The outside file keeps its text, or stays absent in the dangling case, so no write went
        // through a link.
        if (outside_there) {
            EXPECT_EQ(read_file(outside), "not the settings");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
        }
        // After any successful save no temporary entry is left, settings.json is a plain file and
        // not the planted link, and it loads back as the chosen Prefs.
        if (!fs::is_directory(fs::symlink_status(settings))) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings)));
            EXPECT_EQ(load_prefs(), chosen);
        }
    }
}

// A concurrency read as the integer 3 must be written back as 3 and not as 3.0.
TEST(Settings, ConcurrencyThreeIsWrittenBackAsThree) {
    const Result<Prefs> read = parse_prefs(R"({"concurrency": 3})");
    ASSERT_TRUE(read);
    EXPECT_NE(prefs_text(*read)->find("\"concurrency\": 3,"), std::string::npos);
}

TEST(Settings, AppearanceErrorsNameTheWords) {
    // The error names the rejected word and the three accepted words in the order system, light,
    // dark.
    EXPECT_EQ(read_appearance(nlohmann::json("purple")).error(),
              "unknown variant `purple`, expected one of `system`, `light`, `dark`");
    EXPECT_EQ(*read_appearance(nlohmann::json("light")), Appearance::Light);
}

}  // namespace
}  // namespace tamsel
