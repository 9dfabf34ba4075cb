#pragma once
// The journal entry that a run killed after making its temporary files leaves
// in the cache: a lock file that nobody holds any more and the list of the
// files, laid out as core/src/temporaries.h says.

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace tamsel::testing {

inline void plant_entry_of_a_killed_run(const fs::path& cache, const std::vector<fs::path>& paths) {
    const fs::path folder = cache / "Temporaries";
    fs::create_directories(folder);
    // As the program makes it: for the user alone, or it is never swept.
    fs::permissions(folder, fs::perms::owner_all);
    write_file(folder / "1-0a1b2c3d.lock", "");
    std::string list = "tamsel temporaries 1\n";
    for (const fs::path& path : paths) {
        list += path.native();
        list += '\0';
    }
    list += "end\n";
    write_file(folder / "1-0a1b2c3d.paths", list);
}

}  // namespace tamsel::testing
