// Command-line options of the form -name value, -name=value (or with two leading dashes) and
// boolean switches -name, -name=true|false. Parsing stops at the first argument that is not an
// option, or after a lone "--". The parser never prints or ends the process itself; it hands
// back the text meant for standard error.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::base {

struct FlagParseResult {
    enum class Status {
        kOk,    // options stored; `remaining` holds the arguments after them
        kHelp,  // -h or -help: `output` is the usage text alone
        kError, // `output` is one error line followed by the usage text
    };
    Status status = Status::kOk;
    std::vector<std::string> remaining;
    std::string output;
};

// A set of options, each bound to a variable of the caller. Not thread-safe; meant to be
// built and parsed once at the start of main.
class FlagSet {
public:
    // Defines the text option -name. `value` is written only by a successful Parse and must
    // outlive it. Defining a name twice, or a name that is empty or starts with "-" or holds
    // "=", is a programming error that every later Parse reports as kError.
    void AddString(std::string name, std::string help, std::string* value);

    // Defines the boolean switch -name, under the same rules as AddString.
    void AddBool(std::string name, std::string help, bool* value);

    // Parses `args`, the arguments after the program name; `program` is the name shown in the
    // usage text. On kOk every option met has been stored (the last one wins when an option is
    // given twice); on kHelp and kError no variable has been changed.
    FlagParseResult Parse(std::string_view program, std::span<const std::string> args);

    // "Usage of <program>:\n", then per option in alphabetical order "  -name string\n" (a
    // switch without " string") and "    \t<help>\n".
    std::string Usage(std::string_view program) const;

    // The whole command-line step of a main: parses argv[1..argc), writes the parser's text to
    // standard error, and gives the exit status when the program should end now (0 for a help
    // request, 2 for an error), or nothing when it should go on. Never ends the process.
    std::optional<int> ParseMain(int argc, const char* const* argv);

private:
    struct Flag {
        std::string help;
        std::string* text = nullptr;
        bool* boolean = nullptr;
    };

    void add(std::string name, Flag flag);

    std::map<std::string, Flag, std::less<>> flags_;
    std::string definition_error_;
};

} // namespace vorlan::base
