#pragma once
// The texts the quality benches draw into their screen recordings: an
// editor's lines, a spreadsheet's figures and a chat's conversation, each
// from a fixed seed, so that a clip is the same in every run.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

namespace tamsel::bench {

// The pseudo-random steps all three take (a plain linear congruence).
inline unsigned next_seed(unsigned seed) { return seed * 1103515245u + 12345u; }

// `lines` lines like an editor's.
inline void write_code_text(const std::filesystem::path& path, unsigned seed, int lines) {
    static const char* const kWords[] = {"int",   "return", "const",  "auto",    "std::vector", "std::string",
                                         "for",   "while",  "if",     "else",    "struct",      "class",
                                         "void",  "bool",   "true",   "false",   "nullptr",     "template",
                                         "using", "size_t", "double", "static_cast<int>(x)", "namespace"};
    std::ofstream out(path);
    for (int line = 1; line <= lines; ++line) {
        seed = next_seed(seed);
        out << line << "  " << std::string(4 * ((seed >> 8) % 4), ' ');
        const unsigned words = 2 + (seed >> 12) % 8;
        for (unsigned w = 0; w < words; ++w) {
            seed = next_seed(seed);
            out << (w > 0 ? " " : "") << kWords[(seed >> 10) % std::size(kWords)];
        }
        out << ((seed >> 20) % 3 == 0 ? " {" : ";") << '\n';
    }
}

// `rows` rows of `columns` figures.
inline void write_table_text(const std::filesystem::path& path, unsigned seed, int rows, int columns) {
    std::ofstream out(path);
    for (int row = 1; row <= rows; ++row) {
        out << fmt::format("{:>4}", row);
        for (int column = 0; column < columns; ++column) {
            seed = next_seed(seed);
            out << fmt::format(" {:>9.2f}", static_cast<double>((seed >> 8) % 1000000) / 100.0);
        }
        out << '\n';
    }
}

// `messages` messages of a conversation, going round its first `kept` lines.
inline void write_chat_text(const std::filesystem::path& path, int messages, std::size_t kept) {
    static const char* const kLines[] = {
        "Alex: did the build go through?",         "Sam: yes, tests are green now",
        "Alex: great, can you send the clip?",     "Sam: it is 40 MB, too big for here",
        "Robin: make a smaller copy and post it",  "Sam: ok, one moment",
        "Alex: the scrolling looks smooth",        "Robin: what about the text in the editor?",
        "Sam: readable at 720p",                   "Alex: ship it",
        "Robin: one more thing about the release", "Sam: tomorrow morning, first thing",
    };
    const std::size_t lines = kept < std::size(kLines) ? kept : std::size(kLines);
    std::ofstream out(path);
    for (int i = 0; i < messages; ++i) out << kLines[static_cast<std::size_t>(i) % lines] << "\n\n";
}

}  // namespace tamsel::bench
