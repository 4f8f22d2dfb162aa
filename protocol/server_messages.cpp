// The message texts and result-code table from Language.ini, and ErrorToClientMsg.
#include "protocol/server_messages.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "base/text_util.h"
#include "platform/language.h"
#include "platform/text_encoding.h"
#include "platform/utility.h"

namespace ravel {
namespace {

constexpr const char* kSection = "LoadStringini";
constexpr std::string_view kServerMessageMark = "%ErrorToClientMsg:";
constexpr std::array<const char*, 9> kMessageKeys = {
    kMsgNetworkErr, kMsgNetworkInitErr,         kMsgUserPasswdErr, kMsgUserLogout,      kMsgUserLogin,
    kMsgCreatDir,   kMsgErrFileReadFromNetwork, kMsgDomainExpired, kMsgCheckEslAccount,
};
// Row order matters: ErrorToClientMsgWith treats row 0 ("00") as success.
constexpr std::array<const char*, 6> kResultCodes = {"00", "01", "02", "03", "04", "99"};

struct LoadedTexts {
    // Tells "never loaded" apart from "loaded with all texts empty".
    bool loaded = false;
    std::map<std::string, std::string, std::less<>> messages;
    ResultCodeTable rows;
};

std::mutex g_textsLock;
LoadedTexts g_texts;

LoadedTexts ReadTexts() {
    LoadedTexts texts;
    for (const char* key : kMessageKeys) {
        texts.messages[key] = LoadLanguageText(kSection, key, "", kMaxMessageBytes + 1);
    }
    for (size_t i = 0; i < kResultCodes.size(); ++i) {
        texts.rows[i].code = kResultCodes[i];
        // The key is the prefix plus the code, for example "IDS_glErrItem_01".
        texts.rows[i].text = LoadLanguageText(kSection, std::string("IDS_glErrItem_") + kResultCodes[i], "",
                                              kMaxMessageBytes + 1);
    }
    texts.loaded = true;
    return texts;
}

// Runs fn on the loaded texts under the lock, loading them first when no one has.
template <typename Fn>
auto WithTexts(Fn fn) {
    std::unique_lock guard(g_textsLock);
    if (!g_texts.loaded) {
        // The file is read without the lock, so other threads are not blocked meanwhile; two
        // threads can both read it.
        guard.unlock();
        LoadedTexts texts = ReadTexts();
        guard.lock();
        // Checked again because another getter or LoadServerMessageTexts may have stored texts
        // while the lock was released; that result is kept and this copy is dropped.
        if (!g_texts.loaded) {
            g_texts = std::move(texts);
        }
    }
    // fn runs under the lock, and the getters return copies, so no caller keeps a reference into
    // g_texts.
    return fn(g_texts);
}

// The Base64 server message: characters of the alphabet up to '=' or the end; a last group of a single
// character (six bits, no byte) is dropped. The message is a C string: it ends at a decoded zero byte.
std::string DecodeServerMessage(std::string_view text) {
    std::string alphabet;
    for (const char c : text) {
        // Reading stops at the first '=' or NUL; characters outside the alphabet, such as spaces
        // or line breaks, are skipped.
        if (c == '=' || c == '\0') {
            break;
        }
        const bool inAlphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '+' || c == '/';
        if (inAlphabet) {
            alphabet += c;
        }
    }
    // Example: 5 characters become 4, which decode to 3 bytes.
    if (alphabet.size() % 4 == 1) {
        alphabet.pop_back();
    }
    std::string message = Base64Decode(alphabet).value_or(std::string());
    // With no zero byte, find gives npos and min keeps the full size.
    message.resize(std::min(message.size(), message.find('\0')));
    return message;
}

}  // namespace

void LoadServerMessageTexts() {
    // The file is read outside the lock, and the result replaces the texts even when they were
    // already loaded.
    LoadedTexts texts = ReadTexts();
    std::lock_guard guard(g_textsLock);
    g_texts = std::move(texts);
}

std::string ServerMessageText(std::string_view key) {
    return WithTexts([key](const LoadedTexts& texts) {
        const auto it = texts.messages.find(key);
        return it != texts.messages.end() ? it->second : std::string();
    });
}

ResultCodeTable ResultCodeRows() {
    return WithTexts([](const LoadedTexts& texts) { return texts.rows; });
}

bool ErrorToClientMsgWith(std::string& reply, std::string& message, const ResultCodeTable& table,
                          const std::string& wireEncoding) {
    int row = -1;
    // A reply shorter than two characters matches no row.
    if (reply.size() >= 2) {
        for (size_t i = 0; i < table.size(); ++i) {
            if (EqualsNoCase(std::string_view(reply).substr(0, 2), table[i].code)) {
                row = static_cast<int>(i);
                break;
            }
        }
    }
    // Example: "01" and "0" both become empty, and "01abc" becomes "abc".
    reply.erase(0, reply.size() < 3 ? reply.size() : 2);
    if (row == 0) {
        return true;
    }
    if (row > 0) {
        // The row text is cut to kMaxMessageBytes again, because the table may come from a caller
        // rather than from the loader.
        message = std::string(CutUtf8(table[row].text, kMaxMessageBytes));
        return false;
    }
    // The search covers only the shortened reply, after the code has been removed.
    const size_t mark = reply.find(kServerMessageMark);
    if (mark == std::string::npos) {
        return false;
    }
    std::string_view encoded = std::string_view(reply).substr(mark + kServerMessageMark.size());
    // The text runs up to the first ';', or to the end when there is none.
    encoded = encoded.substr(0, encoded.find(';'));
    message = WireToUtf8Cut(DecodeServerMessage(encoded), kMaxMessageBytes, wireEncoding);
    return false;
}

bool ErrorToClientMsg(std::string& reply, std::string& message) {
    // Each call copies the loaded table and reads the configured wire code page.
    return ErrorToClientMsgWith(reply, message, ResultCodeRows(), CUtility::GetWireCodePage());
}

}  // namespace ravel
