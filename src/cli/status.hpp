// Exit statuses, the one line on standard error that says why a command failed, and the one that
// says the compiler ran out of work.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <splitcoding/splitcoding.hpp>
#include <string>

namespace splitcoding {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;     // unreadable or malformed input, output that could not be written
constexpr int kUsageError = 2;  // the command line itself

// Runs `command` and returns its exit status. A UsageError is reported as "splitcoding: WHY (see
// 'HINT')", where HINT is `help_hint` as it stands then, and any other exception as
// "splitcoding: WHY", each as one line on `err` with what comes from outside shown printable.
int run_reporting_errors(const std::function<void()>& command, const std::string& help_hint,
                         std::ostream& err);

// "splitcoding: FILE: the compiler ran out of work in its order stage; N rules are imaged in file
// order (the table is still exact)" on `err`, when `rules` is not 0, the stages that ran out named
// ("in its choice and pruning stages", "in its order, choice and pruning stages").
void report_fallback(const std::string& file, std::uint64_t rules, const CompilerStages& stages,
                     std::ostream& err);

// "splitcoding: FILE: the file-order construction ran out of work; N rules take their direct forms
// (the table is still exact)" on `err`, when `rules` is not 0; `of` names the image after "rules"
// where it is not the one written (" of the file-order figure").
void report_direct_rules(const std::string& file, std::uint64_t rules, std::ostream& err,
                         const char* of = "");

}  // namespace splitcoding
