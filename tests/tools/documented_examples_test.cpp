// The examples of the README and of the man page, run as printed: every `zorvel-fota` line of a
// code block that uses a simulated device (or tray) or a package file, through the shell, with the
// status the README shows after it (`[exit N]`; 0 for the man page), its error line and its
// "Updating" / "Commit ok" lines. An example that stops working fails here.
//
// Each block runs in a scratch directory of its own, in parallel with the others (the lines of a
// block in order: they share store files). The images the examples name are made there; a file
// a block shows with `$ cat FILE` is written with what follows; absolute paths under /tmp are
// moved into the scratch directory, so that runs never share a store file.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "tool_process.h"

using namespace tooltest;

namespace {

struct Example {
    std::string where;    // "README.md:212"
    std::string command;  // the shell line as printed
    int exitCode = 0;
    std::vector<std::string> shown;  // lines of the printed output that must appear
};

struct Block {
    std::vector<Example> examples;
    std::vector<std::pair<std::string, std::string>> files;  // `$ cat FILE` and its content
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool runsHere(const std::string& command) {
    // The dashboard serves until it is stopped: tests/station drives it.
    if (command.rfind("zorvel-fota serve", 0) == 0) return false;
    if (command.rfind("zorvel-fota ", 0) == 0)
        return command.find("sim:") != std::string::npos ||
               command.find("--sim-tray") != std::string::npos ||
               command.find("package-info") != std::string::npos;
    // The shell lines that prepare a block (mkdir, rm) run too.
    return command.rfind("mkdir ", 0) == 0 || command.rfind("rm ", 0) == 0;
}

bool isShown(const std::string& line) {
    return line.rfind("zorvel-fota: error: ", 0) == 0 || line.rfind("Updating the ", 0) == 0 ||
           line.rfind("Commit ok", 0) == 0;
}

// README.md: fenced blocks; a line "$ COMMAND" is followed by its output and "[exit N]".
std::vector<Block> readmeBlocks(const std::string& text) {
    std::vector<Block> blocks;
    std::istringstream in(text);
    bool inside = false;
    Block block;
    Example* open = nullptr;
    std::string catFile;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.rfind("```", 0) == 0) {
            if (inside && !block.examples.empty()) blocks.push_back(block);
            inside = !inside;
            block = Block();
            open = nullptr;
            catFile.clear();
            continue;
        }
        if (!inside) continue;
        if (line.rfind("$ ", 0) == 0) {
            open = nullptr;
            catFile.clear();
            const std::string command = line.substr(2);
            if (command.rfind("cat ", 0) == 0) {
                catFile = command.substr(4);
                block.files.push_back({catFile, ""});
                continue;
            }
            if (!runsHere(command)) continue;
            block.examples.push_back({"README.md:" + std::to_string(number), command, 0, {}});
            open = &block.examples.back();
            continue;
        }
        if (!catFile.empty()) {
            block.files.back().second += line + "\n";
            continue;
        }
        if (!open) continue;
        if (line.rfind("[exit ", 0) == 0) {
            open->exitCode = std::atoi(line.c_str() + 6);
            open = nullptr;
        } else if (isShown(line)) {
            open->shown.push_back(line);
        }
    }
    return blocks;
}

// The man page: the lines between .nf and .fi, each a command that succeeds.
std::vector<Block> manBlocks(const std::string& text) {
    std::vector<Block> blocks;
    std::istringstream in(text);
    bool inside = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line == ".nf") inside = true;
        if (line == ".fi") inside = false;
        if (!inside || line == ".nf") continue;
        std::string command;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') continue;
            command += line[i];
        }
        if (!runsHere(command)) continue;
        // One block per line: they share no files.
        Block b;
        b.examples.push_back({"zorvel-fota.1:" + std::to_string(number), command, 0, {}});
        blocks.push_back(b);
    }
    return blocks;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The images and package files the examples of a block name, in the block's directory.
void makeFixtures(const TempDir& dir, const std::string& commands) {
    const auto named = [&](const char* file) { return commands.find(file) != std::string::npos; };
    const std::pair<const char*, size_t> images[] = {{"fw.bin", 64 * 1024},
                                                     {"left.bin", 64 * 1024},
                                                     {"right.bin", 64 * 1024},
                                                     {"big.bin", 1024 * 1024},
                                                     {"big20.bin", 20 * 1024 * 1024}};
    uint8_t seed = 1;
    for (const auto& image : images)
        if (named(image.first)) dir.file(image.first, firmwareImage(image.second, seed++));
    const std::string pkg =
        readFile(std::string(ZORVEL_SOURCE_DIR) + "/tools/zorvel-fota/examples/headset.pkg");
    dir.file("headset.pkg", std::vector<uint8_t>(pkg.begin(), pkg.end()));
    (void)!std::system(("mkdir -p '" + dir.path() + "/tools/zorvel-fota/examples' && cp '" +
                        ZORVEL_SOURCE_DIR + "/tools/zorvel-fota/examples/headset.pkg' '" +
                        dir.path() + "/tools/zorvel-fota/examples/'")
                           .c_str());
    // A header whose entry 0x21 claims more than the header holds.
    std::vector<uint8_t> corrupt(4096, 0);
    corrupt[0x100] = 0x21;
    corrupt[0x102] = 0xFF;
    corrupt[0x103] = 0x7F;
    dir.file("corrupt.pkg", corrupt);
}

// Runs a block; the failures it found, one line each (empty: all held).
std::string runBlock(const Block& block) {
    TempDir dir;
    std::string commands;
    for (const Example& e : block.examples) commands += e.command + "\n";
    makeFixtures(dir, commands);
    const std::string tmp = dir.path() + "/tmp/";
    (void)!std::system(("mkdir -p '" + tmp + "'").c_str());
    for (const auto& f : block.files)
        std::ofstream(dir.path() + "/" + f.first) << replaceAll(f.second, "/tmp/", tmp);
    const std::string tool = toolPath();
    const std::string toolDir = tool.substr(0, tool.rfind('/'));
    std::string failures;
    for (const Example& e : block.examples) {
        const std::string command = replaceAll(e.command, "/tmp/", tmp);
        const std::string script = dir.path() + "/example.sh";
        std::ofstream(script) << "cd '" << dir.path() << "' || exit 99\nPATH='" << toolDir
                              << "':\"$PATH\"\n"
                              << "{ " << command << "\n} > out.txt 2> err.txt\n";
        const int status = std::system(("bash '" + script + "'").c_str());
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const std::string out = readFile(dir.path() + "/out.txt");
        const std::string err = readFile(dir.path() + "/err.txt");
        if (code != e.exitCode)
            failures += e.where + ": `" + e.command + "` exited with " + std::to_string(code) +
                        ", the example shows " + std::to_string(e.exitCode) + "\n" + err + "\n";
        for (const std::string& line : e.shown) {
            const std::string expected = replaceAll(line, "/tmp/", tmp);
            // An error line up to its first figure (rates and percentages vary).
            const std::string part =
                line.rfind("zorvel-fota: error: ", 0) == 0
                    ? expected.substr(
                          0, std::min(expected.size(), expected.find_first_of("0123456789", 20)))
                    : expected;
            if (out.find(part) == std::string::npos && err.find(part) == std::string::npos)
                failures += e.where + ": `" + e.command + "` did not print: " + part + "\n" + out +
                            err + "\n";
        }
    }
    return failures;
}

TEST(DocumentedExamples, RunAsPrinted) {
    if (!toolBuilt()) GTEST_SKIP() << "zorvel-fota is not built at " << toolPath();
    std::vector<Block> blocks =
        readmeBlocks(readFile(std::string(ZORVEL_SOURCE_DIR) + "/README.md"));
    const auto man =
        manBlocks(readFile(std::string(ZORVEL_SOURCE_DIR) + "/tools/zorvel-fota/zorvel-fota.1"));
    size_t examples = 0;
    for (const Block& b : blocks) examples += b.examples.size();
    ASSERT_GE(examples, 10u) << "the README's examples were not found";
    ASSERT_GE(man.size(), 2u) << "the man page's examples were not found";
    blocks.insert(blocks.end(), man.begin(), man.end());

    // The blocks wait on the device's pace, not on a core: all at once.
    std::vector<std::future<std::string>> runs;
    for (const Block& b : blocks) runs.push_back(std::async(std::launch::async, runBlock, b));
    for (auto& r : runs) {
        const std::string failures = r.get();
        EXPECT_TRUE(failures.empty()) << failures;
    }
}

}  // namespace
