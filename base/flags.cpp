/*
 * Reads command-line options into variables the caller registered by name, and returns all
 * messages as text instead of printing them. AddString and AddBool store each variable in a map
 * ordered by name, through add. add keeps only the first definition error, and every later Parse
 * reports it as kError. Parse reads the arguments from left to right and collects assignments,
 * then writes them into the variables only after the whole scan has succeeded. ParseMain wraps
 * Parse for a main function: it turns argv into strings and the result status into an exit code.
 */
#include "base/flags.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/textfmt.hpp"

namespace vorlan::base {
namespace {

constexpr int kExitHelp = 0;
constexpr int kExitUsageError = 2;

// Only these six spellings are accepted for each value. Anything else, such as "yes" or "tRUE",
// gives nullopt, which Parse reports as an invalid boolean.
std::optional<bool> parseBool(std::string_view text) {
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
        text == "True") {
        return true;
    }
    if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
        text == "False") {
        return false;
    }
    return std::nullopt;
}

// This is checked only after the lookup misses, so a caller who defines -h or -help gets that
// option and not the usage text.
bool isHelpName(std::string_view name) {
    return name == "h" || name == "help";
}

} // namespace

void FlagSet::AddString(std::string name, std::string help, std::string* value) {
    add(std::move(name), Flag{std::move(help), value, nullptr});
}

void FlagSet::AddBool(std::string name, std::string help, bool* value) {
    add(std::move(name), Flag{std::move(help), nullptr, value});
}

void FlagSet::add(std::string name, Flag flag) {
    // After one definition error is recorded, every later add returns at once, even for a valid
    // name, so the first error is the one reported.
    if (!definition_error_.empty()) {
        return;
    }
    // A name with a leading "-" or holding "=" could never be matched, because Parse strips the
    // dashes and splits at the first "=".
    if (name.empty() || name.front() == '-' || name.find('=') != std::string::npos) {
        definition_error_ = Sprintf("bad flag name %q", name);
        return;
    }
    // When the name is already taken, emplace keeps the existing entry and the new flag is
    // dropped.
    if (!flags_.emplace(name, std::move(flag)).second) {
        definition_error_ = Sprintf("flag redefined: -%s", name);
    }
}

std::string FlagSet::Usage(std::string_view program) const {
    std::string out = Sprintf("Usage of %s:\n", program);
    // flags_ is a std::map, so options are listed in name order.
    for (const auto& [name, flag] : flags_) {
        out += Sprintf("  -%s%s\n    \t", name, flag.text != nullptr ? " string" : "");
        for (const char c : flag.help) {
            out.push_back(c);
            // Each newline in the help text gets the same indent, so help that spans several lines
            // stays aligned under its option.
            if (c == '\n') {
                out.append("    \t");
            }
        }
        out.push_back('\n');
    }
    return out;
}

FlagParseResult FlagSet::Parse(std::string_view program, std::span<const std::string> args) {
    const auto fail = [&](const std::string& line) {
        FlagParseResult result;
        result.status = FlagParseResult::Status::kError;
        result.output = line + "\n" + Usage(program);
        return result;
    };
    if (!definition_error_.empty()) {
        return fail(definition_error_);
    }

    struct Assignment {
        const Flag* flag;
        std::string text;
        bool boolean;
    };
    std::vector<Assignment> assignments;
    std::size_t next = 0;
    while (next < args.size()) {
        const std::string_view arg = args[next];
        // A lone "-" or any word without a leading dash ends option parsing and stays in
        // remaining.
        if (arg.size() < 2 || arg.front() != '-') {
            break;
        }
        // next is advanced before the "--" check, so a lone "--" is dropped from remaining. For
        // example, {"-v", "--", "-x"} leaves {"-x"}.
        ++next;
        std::string_view name = arg.substr(1);
        if (name.front() == '-') {
            if (name.size() == 1) {
                break;
            }
            name.remove_prefix(1);
        }
        // At most one extra dash is removed, so "---x" or an empty name such as "-=x" is a syntax
        // error.
        if (name.front() == '-' || name.front() == '=') {
            return fail(Sprintf("bad flag syntax: %s", arg));
        }

        std::optional<std::string_view> value;
        // The split happens at the first "=", so "-name=a=b" gives the value "a=b".
        if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }

        const auto found = flags_.find(name);
        if (found == flags_.end()) {
            if (isHelpName(name)) {
                FlagParseResult result;
                result.status = FlagParseResult::Status::kHelp;
                result.output = Usage(program);
                return result;
            }
            return fail(Sprintf("flag provided but not defined: -%s", name));
        }
        const Flag& flag = found->second;

        // A switch never takes the next argument. "-v false" sets it to true and leaves "false" as
        // the first remaining argument; only "-v=false" turns it off.
        if (flag.boolean != nullptr) {
            bool on = true;
            if (value) {
                const auto parsed = parseBool(*value);
                if (!parsed) {
                    return fail(Sprintf("invalid boolean value %q for -%s: %v", *value, name,
                                        "parse error"));
                }
                on = *parsed;
            }
            assignments.push_back({&flag, {}, on});
            continue;
        }
        // A text option without "=" takes the next argument as is, even one that starts with a
        // dash. So "-name -v" sets name to "-v".
        if (!value) {
            if (next >= args.size()) {
                return fail(Sprintf("flag needs an argument: -%s", name));
            }
            value = args[next++];
        }
        assignments.push_back({&flag, std::string(*value), false});
    }

    // Values are applied only after every argument has parsed, and in order. A failure therefore
    // leaves all variables unchanged, and an option given twice ends with its last value.
    for (const Assignment& assignment : assignments) {
        if (assignment.flag->boolean != nullptr) {
            *assignment.flag->boolean = assignment.boolean;
        } else if (assignment.flag->text != nullptr) {
            *assignment.flag->text = assignment.text;
        }
    }
    FlagParseResult result;
    // next points past the last option and any "--"; every argument after it is returned
    // unchanged.
    result.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return result;
}

std::optional<int> FlagSet::ParseMain(int argc, const char* const* argv) {
    // A missing or null argv[0] gives an empty program name, and null entries become empty
    // arguments.
    const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    FlagParseResult result = Parse(program, args);
    // This is written for every status; on kOk, output is empty.
    WriteToStderr(result.output);
    switch (result.status) {
    case FlagParseResult::Status::kOk:
        return std::nullopt;
    case FlagParseResult::Status::kHelp:
        return kExitHelp;
    case FlagParseResult::Status::kError:
        return kExitUsageError;
    }
    // Reached only for a status value outside the three enumerators.
    return kExitUsageError;
}

} // namespace vorlan::base
