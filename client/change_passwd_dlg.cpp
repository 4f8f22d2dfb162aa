// The change-password window's logic: texts, the check of OK, and the change on the object's thread.
#include "client/change_passwd_dlg.h"

#include <algorithm>

#include "engine/account/user.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/language.h"
#include "platform/linux/thread_self.h"
#include "platform/log.h"
#include "platform/text_encoding.h"

namespace ravel {
namespace {

// Every text of this window comes from the "ChangePassword" section of the language texts; def is
// used when the key is absent, and 256 is the size passed to the loader.
std::string Text(const char* key, const char* def) {
    return LoadLanguageText("ChangePassword", key, def, 256);
}

}  // namespace

CChangePasswdDlg::CChangePasswdDlg(CUser& user, UserSegments* segments, std::stop_token exit, Options options)
    : user_(user), segments_(segments), exit_(std::move(exit)), options_(std::move(options)) {}

CChangePasswdDlg::~CChangePasswdDlg() {
    Close();
}

std::string CChangePasswdDlg::Title() {
    return Text("Title", "修改密码");
}

std::string CChangePasswdDlg::ControlText(uint32_t id) {
    switch (id) {
        case kPasswdOld:
            return Text("OldPassword", "旧密码：");
        case kPasswdNew:
            return Text("NewPassword1", "新密码：");
        case kPasswdConfirm:
            return Text("NewPassword2", "确认密码：");
        case kPasswdOk:
            return Text("OK", "确 定(&O)");
        case kPasswdCancel:
            return Text("Cancel", "取 消(&C)");
        default:
            return {};
    }
}

PasswdDialogTexts CChangePasswdDlg::Texts() const {
    PasswdDialogTexts texts;
    texts.title = Title();
    for (const uint32_t id : {kPasswdOld, kPasswdNew, kPasswdConfirm, kPasswdOk, kPasswdCancel}) {
        texts.controls.emplace_back(id, ControlText(id));
    }
    return texts;
}

// Checks run in a fixed order and the first failure wins: for example, old "", new "x", confirm
// "y" gets the empty-field text, not the mismatch text.
std::string CChangePasswdDlg::Check(std::string_view oldPassword, std::string_view newPassword,
                                    std::string_view confirm) {
    if (oldPassword.empty() && newPassword.empty() && confirm.empty()) {
        return {};  // the desktop side's values
    }
    if (oldPassword.empty() || newPassword.empty() || confirm.empty()) {
        return Text("Empty", "请填写旧密码、新密码和确认密码。");
    }
    if (newPassword != confirm) {
        return Text("Mismatch", "两次输入的新密码不一致。");
    }
    // The confirm field is not measured here because the check above has already made it equal to
    // the new password.
    if (oldPassword.size() > kPasswordMaxBytes || newPassword.size() > kPasswordMaxBytes) {
        return Text("TooLong", "密码不能超过59个字节。");
    }
    // A password is refused when Utf8ToWire gives no value for it.
    if (!Utf8ToWire(oldPassword) || !Utf8ToWire(newPassword)) {
        return Text("NotOnWire", "密码中有无法发送的字符。");
    }
    return {};
}

std::string CChangePasswdDlg::Submit(std::string_view oldPassword, std::string_view newPassword,
                                     std::string_view confirm) {
    std::string message = Check(oldPassword, newPassword, confirm);
    // A failed check returns its message. A valid Submit while a change still runs returns empty
    // and starts nothing.
    if (!message.empty() || busy_.load()) {
        return message;
    }
    std::string oldText(oldPassword);
    std::string newText(newPassword);
    // The copies are registered as secrets before any later step can log them.
    log::AddSecret(oldText);
    log::AddSecret(newText);
    if (segments_ != nullptr) {
        // The sections are the one way in: fields typed here go there as the desktop side's would, and the
        // change takes (and zeroes) whatever they hold.
        if (!newText.empty()) {
            (void)segments_->oldPassword.WriteText(oldText);
            (void)segments_->newPassword.WriteText(newText);
        }
        // The section values win over the typed fields. With three empty fields nothing was
        // written, so whatever the desktop side left is used. The sections are then blanked so the
        // passwords are used only once.
        oldText = segments_->oldPassword.ReadText();
        newText = segments_->newPassword.ReadText();
        log::AddSecret(oldText);
        log::AddSecret(newText);
        (void)segments_->oldPassword.WriteText("");
        (void)segments_->newPassword.WriteText("");
    }
    // Stops and joins any earlier change before worker_ and exitLink_ are replaced.
    Close();
    {
        std::lock_guard guard(mutex_);
        // Until the new change ends, Outcome() gives none instead of the last change's result.
        outcome_.reset();
    }
    // busy_ is set before the thread starts, so Busy() is true as soon as Submit returns. The
    // thread clears it when Run ends.
    busy_.store(true);
    submitted_ = true;
    worker_ = std::jthread([this, oldText = std::move(oldText),
                            newText = std::move(newText)](const std::stop_token& stop) mutable {
        os::NameCurrentThread("ravel-passwd");
        Run(stop, std::move(oldText), std::move(newText));
        busy_.store(false);
    });
    // Ties the exit token to the worker's own stop source. If exit was already requested, the
    // callback fires at once and the change sees a stop.
    exitLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        exit_, [source = worker_.get_stop_source()]() mutable { source.request_stop(); });
    return {};
}

void CChangePasswdDlg::Run(const std::stop_token& stop, std::string oldPassword, std::string newPassword) {
    PasswordChangeOutcome outcome;
    const std::string userName = user_.GetUserName();
    // An empty user name ends the change before anything is sent, so no state code goes to the
    // desktop side.
    if (userName.empty()) {
        // Logged out meanwhile: nothing is sent.
        outcome.result = PasswordChange::BadInput;
        outcome.message = LoadLanguageText("OTHER", "LoginFirst", "登录成功后才可修改密码！");
    } else {
        std::string reply;
        outcome.result =
            ChangeAccountPassword(userName, oldPassword, newPassword, reply, options_.timeoutMs, stop);
        if (outcome.result == PasswordChange::Changed) {
            // A re-login takes the new password; the stored profile is the user's to update.
            user_.ReplacePassword(newPassword);
            outcome.message = Text("Changed", "密码已修改。如果保存了密码，请在登录时输入新密码并重新保存。");
        } else if (outcome.result == PasswordChange::BadInput) {
            outcome.message = Text("NoNewPassword", "没有新密码，密码未修改。");
        } else if (outcome.result == PasswordChange::Refused) {
            outcome.message = Text("Refused", "密码修改失败，请检查旧密码。");
        } else {
            outcome.message = Text("NoReply", "密码修改失败：服务器没有应答。");
        }
        outcome.code = outcome.result == PasswordChange::Changed ? WM_RAVEL_PASSWORD_CHANGED
                                                                 : WM_RAVEL_PASSWORD_CHANGE_FAILED;
        // No code is sent after a stop; the outcome is still stored below.
        if (!stop.stop_requested()) {
            SendCode(stop, outcome.code);
        }
    }
    // The password copies are zeroed before the thread ends, whatever the result.
    std::fill(oldPassword.begin(), oldPassword.end(), '\0');
    std::fill(newPassword.begin(), newPassword.end(), '\0');
    std::lock_guard guard(mutex_);
    outcome_ = std::move(outcome);
}

void CChangePasswdDlg::SendCode(const std::stop_token& stop, int32_t code) {
    if (segments_ == nullptr) {
        return;
    }
    // The uiStep wait is used only while a desktop side holds the sections; otherwise the send
    // waits 0 ms. uiMessageSent is told only when SendUIMessage reports success.
    const bool holds = options_.desktopHolds && options_.desktopHolds();
    if (SendUIMessage(segments_->uiMessage, code, stop,
                      holds ? options_.uiStep : std::chrono::milliseconds(0)) &&
        options_.uiMessageSent) {
        options_.uiMessageSent(code);
    }
}

std::optional<PasswordChangeOutcome> CChangePasswdDlg::Outcome() const {
    std::lock_guard guard(mutex_);
    return outcome_;
}

void CChangePasswdDlg::Wait() {
    if (worker_.joinable()) {
        worker_.join();
    }
    // The exit link is dropped only after the join, so it cannot stop a thread that is being
    // joined.
    exitLink_.reset();
}

void CChangePasswdDlg::Close() {
    worker_.request_stop();
    Wait();
    // busy_ is cleared here as well, so Busy() is false after Close even when no thread ran.
    busy_.store(false);
}

}  // namespace ravel
