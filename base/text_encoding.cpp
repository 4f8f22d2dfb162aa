// iconv-based conversion between UTF-8 and the wire encoding.
#include "base/text_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

#include "base/text_util.h"

namespace ravel {
namespace {

// One conversion descriptor for the length of a call (descriptors are not shared between threads).
class Converter {
  public:
    Converter(const std::string& from, const std::string& to) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return reinterpret_cast<intptr_t>(cd_) != -1; }  // iconv_open's (iconv_t)-1
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

bool IsUtf8Name(const std::string& name) {
    return EqualsNoCase(name, "UTF-8") || EqualsNoCase(name, "UTF8");
}

// Bytes to skip at an invalid or unconvertible character: a whole UTF-8 character (lead byte and the
// continuation bytes that follow it, at most 4 in all) in a UTF-8 source, one byte otherwise.
size_t SkipLength(const char* in, size_t left, bool utf8Source) {
    size_t skip = 1;
    if (utf8Source && (static_cast<unsigned char>(in[0]) & 0xC0) == 0xC0) {
        while (skip < left && skip < 4 && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) {
            ++skip;
        }
    }
    return skip;
}

// Runs the conversion. When lossy, a bad character becomes the byte '?', which is a question mark in the
// ASCII-compatible targets we use (UTF-8, GBK). Every turn of the loop consumes input, grows the output or
// ends, so it always ends.
std::optional<std::string> Convert(std::string_view text, const std::string& from, const std::string& to,
                                   bool lossy) {
    Converter cd(from, to);
    if (!cd.ok()) {
        return std::nullopt;
    }
    const bool utf8Source = IsUtf8Name(from);
    std::string out(text.size() * 2 + 16, '\0');
    size_t used = 0;
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    bool flushing = false;
    while (true) {
        char* outPtr = out.data() + used;
        size_t outLeft = out.size() - used;
        // A null input asks iconv to write the shift sequence that ends a stateful encoding.
        const size_t rc = flushing ? iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft)
                                   : iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
        used = static_cast<size_t>(outPtr - out.data());
        if (rc != static_cast<size_t>(-1)) {
            if (flushing) {
                break;
            }
            flushing = true;
            continue;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        if (!lossy || flushing) {
            return std::nullopt;
        }
        // EILSEQ: an invalid or unconvertible character; EINVAL: the text ends inside a character.
        const size_t skip = errno == EINVAL ? inLeft : SkipLength(in, inLeft, utf8Source);
        in += skip;
        inLeft -= skip;
        if (used == out.size()) {
            out.resize(out.size() * 2);
        }
        out[used++] = '?';
    }
    out.resize(used);
    return out;
}

}  // namespace

std::optional<std::string> ConvertEncoding(std::string_view text, const std::string& from,
                                           const std::string& to) {
    return Convert(text, from, to, false);
}

std::optional<std::string> ConvertEncodingLossy(std::string_view text, const std::string& from,
                                                const std::string& to) {
    return Convert(text, from, to, true);
}

std::optional<std::string> Utf8ToWire(std::string_view utf8, const std::string& wireEncoding) {
    return ConvertEncoding(utf8, "UTF-8", wireEncoding);
}

std::optional<std::string> WireToUtf8(std::string_view wire, const std::string& wireEncoding) {
    return ConvertEncoding(wire, wireEncoding, "UTF-8");
}

std::string WireToUtf8Cut(std::string_view wire, size_t maxBytes, const std::string& wireEncoding) {
    const std::optional<std::string> utf8 = ConvertEncodingLossy(wire, wireEncoding, "UTF-8");
    if (!utf8) {
        return {};
    }
    return std::string(CutUtf8(*utf8, maxBytes));
}

}  // namespace ravel
