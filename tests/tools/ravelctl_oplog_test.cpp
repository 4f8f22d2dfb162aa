// ravelctl oplog: the operation log newest first within --max, its clear, and the exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

class RavelctlOplogTest : public test::IsolatedTest {
  protected:
    // Runs the staged ravelctl with "oplog" followed by args, puts its output in out and returns
    // its exit code.
    static int Oplog(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv{test::StageDir() + "/ravelctl", "oplog"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunCommand(argv, out);
    }
};

TEST_F(RavelctlOplogTest, PrintsTheNewestFirstClearsAndTellsBadInput) {
    const std::string path = os::StateFile("tarsel.log");
    // Three entries written oldest first as code|text|time; each expected line reorders one entry
    // to "entry code time text", and the default listing reverses the file's order.
    ASSERT_TRUE(os::AtomicReplaceFile(path,
                                      "0|login|2026-01-01 10:00:00\n2|network error|2026-01-01 10:05:00\n"
                                      "0|IP Change|2026-01-01 10:09:00\n"));
    // The cases run in order against the same file, so "--clear" must come before the final
    // empty-argument case that expects nothing.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{},
         0,
         "entry 0 2026-01-01 10:09:00 IP Change\nentry 2 2026-01-01 10:05:00 network error\n"
         "entry 0 2026-01-01 10:00:00 login\n"},
        {{"--max", "1"}, 0, "entry 0 2026-01-01 10:09:00 IP Change\n"},
        {{"--max", "0"}, 0, ""},
        {{"--max", "-1"}, 2, ""},
        {{"--max", "lots"}, 2, ""},
        {{"extra"}, 2, ""},
        {{"--clear"}, 0, ""},
        {{}, 0, ""},  // cleared
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Oplog(c.args, &out), c.code) << out;
        // Output is compared only for exit code 0; the exit-2 cases check the code alone.
        if (c.code == 0) {
            EXPECT_EQ(out, c.out);
        }
    }
    EXPECT_TRUE(os::PathExists(path));
    // A failed read yields "?", so this passes only if the cleared file exists and is empty.
    EXPECT_EQ(os::ReadWholeFile(path).value_or("?"), "");
    ASSERT_TRUE(os::RemoveFile(path));
    std::string out;
    // Removing the file still gives exit 0 with empty output.
    EXPECT_EQ(Oplog({}, &out), 0) << out;  // no file: nothing to show
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace ravel
