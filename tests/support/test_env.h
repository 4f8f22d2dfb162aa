// Test isolation: every test gets its own state folder, shared-memory names, config and desktop folders,
// and can run the programs from a private copy of the staging folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ravel::test {

// The staging folder of this build (programs, modules, Language.ini).
std::string StageDir();

// A new empty folder under the test's temporary root; removed by the fixture.
std::string MakeTempDir(const std::string& hint);

// Copies the staging folder into dest (hard links where possible), leaving out the named files.
void CopyStage(const std::string& dest, const std::vector<std::string>& leaveOut = {});

// Waits (real time, bounded) until pred holds, asking it every poll; false when timeout passed first.
bool Until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
           std::chrono::milliseconds poll = std::chrono::milliseconds(10));

// The whole content of a file as bytes; empty when it cannot be read.
std::string ReadText(const std::string& path);

// Runs a program with arguments and extra environment ("NAME=value"), waits for it, and returns its exit
// code (128 + signal when it died); standard output and error are collected into output.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::vector<std::string>& env = {}, const std::string& stdinText = {});

// A fixture that points RAVEL_STATE_DIR, RAVEL_SHM_PREFIX, RAVEL_SESSION_ID, RAVEL_SERVICE_MANAGER,
// XDG_CONFIG_HOME, XDG_DESKTOP_DIR and HOME at private places for the test, and the program folder at the
// staging folder; everything is removed afterwards.
class IsolatedTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string root_;   // the test's temporary root
    std::string state_;  // RAVEL_STATE_DIR
    std::string home_;   // HOME
};

}  // namespace ravel::test
