// The log window's logic: the newest entries first within maxLog, empty and missing files, Clear, and the
// hand-over of the shown entries to the desktop side (record 0 of "LogList" and code 13) in file order,
// waiting for the desktop side only while one holds the sections, and ended by the exit token.
#include "client/log_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/account/user.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/linux/files.h"
#include "platform/linux/process.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

class LogDialogTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        path_ = state_ + "/tarsel.log";
        user_ = std::make_unique<CUser>(path_);
        segments_ = std::make_unique<UserSegments>("alice", false);
    }
    void TearDown() override {
        segments_.reset();
        user_.reset();
        IsolatedTest::TearDown();
    }
    // A log file of count lines "k|text k|time k", k from 0; odd k are failures.
    void WriteLog(int count) {
        std::ofstream out(path_, std::ios::trunc);
        for (int k = 0; k < count; ++k) {
            out << (k % 2) << "|text " << k << "|time " << k << "\n";
        }
    }
    // Options that record the text of record 0 at every code sent.
    CLogDialog::Options Recording(std::optional<int> maxLog, bool desktopHolds = false,
                                  std::chrono::milliseconds step = 1ms) {
        CLogDialog::Options options;
        options.maxLog = maxLog;
        options.uiStep = step;
        options.desktopHolds = [desktopHolds] { return desktopHolds; };
        options.uiMessageSent = [this](int32_t code) {
            LogListEntry record{};
            EXPECT_TRUE(segments_->logList.Read(0, record));
            std::lock_guard held(lock_);
            sent_.push_back(std::to_string(code) + " " + std::string(record.Message()));
        };
        return options;
    }
    std::vector<std::string> Sent() {
        std::lock_guard held(lock_);
        return sent_;
    }
    static std::vector<std::string> Messages(const CLogDialog& dialog) {
        std::vector<std::string> texts;
        for (const LogRow& row : dialog.Rows()) {
            texts.push_back(row.message);
        }
        return texts;
    }

    std::string path_;
    std::unique_ptr<CUser> user_;
    std::unique_ptr<UserSegments> segments_;
    std::mutex lock_;
    std::vector<std::string> sent_;
};

TEST_F(LogDialogTest, ShowsTheNewestEntriesFirstWithinMaxLogAndHandsThemOverInFileOrder) {
    WriteLog(8);
    const struct {
        std::optional<int> maxLog;
        std::vector<std::string> shown;
    } cases[] = {
        {0, {}},
        {3, {"text 7", "text 6", "text 5"}},
        {-5, {}},  // clamped to 0
        {8, {"text 7", "text 6", "text 5", "text 4", "text 3", "text 2", "text 1", "text 0"}},
        {100, {"text 7", "text 6", "text 5", "text 4", "text 3", "text 2", "text 1", "text 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxLog.value_or(-1));
        {
            std::lock_guard held(lock_);
            sent_.clear();
        }
        CLogDialog dialog(*user_, segments_.get(), {}, Recording(c.maxLog));
        dialog.Fill();
        dialog.WaitHandOver();
        EXPECT_FALSE(dialog.Busy());
        EXPECT_EQ(Messages(dialog), c.shown);
        std::vector<std::string> handed;
        for (auto it = c.shown.rbegin(); it != c.shown.rend(); ++it) {
            handed.push_back("13 " + *it);
        }
        EXPECT_EQ(Sent(), handed);
    }
    CLogDialog dialog(*user_, segments_.get(), {}, Recording(2));
    dialog.Fill();
    ASSERT_EQ(dialog.Rows().size(), 2u);
    EXPECT_EQ(dialog.Rows()[0].time, "time 7");
    EXPECT_EQ(dialog.Rows()[0].image, kLogImageOther);
    EXPECT_EQ(dialog.Rows()[1].image, kLogImageEvent);
    EXPECT_EQ(segments_->uiMessage.ReadInt(), WM_RAVEL_LOG_ENTRY);

    // The "maxLog" option when the caller gives none, clamped to 500.
    ClientOptions options = CUtility::ReadClientOptions();
    options.maxLog = 5;
    CUtility::WriteClientOptions(options);
    CLogDialog fromOption(*user_, nullptr, {}, {});
    fromOption.Fill();
    EXPECT_EQ(fromOption.Rows().size(), 5u);
}

TEST_F(LogDialogTest, MissingShortAndClearedFiles) {
    CLogDialog dialog(*user_, segments_.get(), {}, Recording(10));
    dialog.Fill();
    EXPECT_TRUE(dialog.Rows().empty());  // no file
    EXPECT_FALSE(os::PathExists(path_));

    std::ofstream(path_) << "1|only text\n\n2\n";
    dialog.Fill();
    ASSERT_EQ(dialog.Rows().size(), 3u);
    EXPECT_EQ(dialog.Rows()[0].type, 2);
    EXPECT_EQ(dialog.Rows()[0].message, "");
    EXPECT_EQ(dialog.Rows()[1].type, 0);  // the blank line
    EXPECT_EQ(dialog.Rows()[2].message, "only text");
    EXPECT_EQ(dialog.Rows()[2].time, "");

    EXPECT_TRUE(dialog.Clear());
    EXPECT_TRUE(dialog.Rows().empty());
    EXPECT_TRUE(os::PathExists(path_));
    EXPECT_EQ(os::ReadWholeFile(path_).value_or("?"), "");
}

TEST_F(LogDialogTest, WaitsForTheDesktopSideOnlyWhileOneHoldsTheSectionsAndStopsOnExit) {
    WriteLog(6);
    // Nobody reads the slot. Without a desktop side there is nobody to wait for: a long step costs nothing.
    {
        CLogDialog dialog(*user_, segments_.get(), {}, Recording(6, false, 10s));
        const auto start = std::chrono::steady_clock::now();
        dialog.Fill();
        dialog.WaitHandOver();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(Sent().size(), 6u);
    }
    // With one: one step before each code that finds the last one unread.
    {
        segments_->uiMessage.WriteInt(0);
        CLogDialog dialog(*user_, segments_.get(), {}, Recording(6, true, 20ms));
        const auto start = std::chrono::steady_clock::now();
        dialog.Fill();
        EXPECT_TRUE(dialog.Busy());
        dialog.WaitHandOver();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
        EXPECT_EQ(Sent().size(), 12u);
    }
    // The exit token ends a hand-over that would wait a long time.
    std::stop_source exit;
    CLogDialog dialog(*user_, segments_.get(), exit.get_token(), Recording(6, true, 10s));
    dialog.Fill();
    const auto start = std::chrono::steady_clock::now();
    exit.request_stop();
    dialog.WaitHandOver();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_LT(Sent().size(), 14u);
}

TEST_F(LogDialogTest, TextsComeFromTheLanguageFile) {
    EXPECT_EQ(CLogDialog::Title(), "操作日志_" + std::to_string(os::CurrentProcessId()));
    EXPECT_EQ(CLogDialog::ButtonText(kLogCloseButton), "关闭");
    EXPECT_EQ(CLogDialog::ButtonText(kLogClearButton), "清空日志");
    const std::vector<LogColumn> columns = CLogDialog::Columns();
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].width, 20);
    EXPECT_EQ(columns[1].title, "消息");
    EXPECT_EQ(columns[2].width, 160);
    // What a window takes: the same texts, and the message of a clear that could not empty the file.
    CLogDialog dialog(*user_, nullptr, {}, {});
    const LogDialogTexts texts = dialog.Texts();
    EXPECT_EQ(texts.title, CLogDialog::Title());
    EXPECT_EQ(texts.closeButton, "关闭");
    EXPECT_EQ(texts.clearButton, "清空日志");
    ASSERT_EQ(texts.columns.size(), 3u);
    EXPECT_EQ(texts.columns[1].width, 200);
    EXPECT_EQ(texts.clearFailed, "日志文件无法清空。");
}

}  // namespace
}  // namespace ravel
