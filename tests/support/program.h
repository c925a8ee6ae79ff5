// Running a built program of the project (zel, zel.monitor, an example) as a
// child and reading what it printed.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/child.h"

// Runs path with argv {argv0, args...} to its end (see run_in_child).
inline ChildResult run_program(const std::string &path, const char *argv0, const std::vector<std::string> &args)
{
    return run_in_child([&] {
        std::vector<char *> argv{const_cast<char *>(argv0)};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    });
}

// The lines of a program's output, without their line ends.
inline std::vector<std::string> output_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}
