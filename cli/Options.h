// The renderer's options: their table, the parser and every check that
// needs no library of the GUI. Free of Qt, so that help, version and usage
// errors cost only the start of a small program.
#pragma once

#include "PictureFormat.h"
#include "ScaleWords.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

struct TArgumentError {
    std::string Message;
};

// The command line, parsed: the options given (by long name, the last of a
// repeated one wins) and the other arguments.
class TArguments {
public:
    bool IsSet(std::string_view name) const;
    // The value given, or the option's default.
    std::string Value(std::string_view name) const;

    std::map<std::string, std::string, std::less<>> Given;
    std::vector<std::string> Positional;
};

// Options as --name, --name=value, --name value, and single-dash -name
// alike; "--" ends them. TArgumentError for an unknown option or a missing
// or unexpected value.
TArguments ParseArguments(int argc, const char* const* argv);

// What the options ask for, checked; TArgumentError names what is wrong.
// The moment (--time) is checked where it is read.
struct TCheckedOptions {
    bool Batch = false;
    bool Csv = false;                     // the batch's format
    std::optional<TPictureFormat> Format; // given, or told by the output's name
    int Quality = 90;
    int Dpi = 96;
    int Jobs = 0; // 0: one per core
    double Scale = 1;
    // The server's.
    bool Serve = false;
    std::string Host;
    int Port = 0;
    int MaxBody = 16 << 20;
    int MaxRequests = 1024;
    int64_t MaxPixels = int64_t(1) << 24;
    int MaxPerAddress = 256;
    int64_t Memory = int64_t(512) << 20;
    int DeadlineSeconds = 10;
};
TCheckedOptions CheckOptions(const TArguments& arguments);

std::string HelpText();
std::string VersionText();

// A usage error as shown, with the hint to --help.
std::string UsageErrorText(std::string_view message);
