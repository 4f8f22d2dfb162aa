// The profile file of saved accounts ("userprofie.dat", written by the desktop UI program) and its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/blowfish.h"
#include "base/text_util.h"

namespace ravel {

// Name of the profile file in the state folder.
inline constexpr const char* kProfileFileName = "userprofie.dat";

// The fixed key the passwords of the profile file are encrypted under (56 bytes, used in full).
inline constexpr std::string_view kProfileKey = "Kq8]w=Lm2/Tz;Vb5)Hn_Ye4|Rc7.Ux3?Jd6-Gs9^Np1~Fa0[Wo,Mi'!e";
static_assert(kProfileKey.size() == CBlowFishWrapper::kMaxKeyBytes);

// Records the file holds at most; records after the tenth are ignored.
inline constexpr int kMaxProfileRecords = 10;

// One saved account, laid out as in the file (260 bytes). In the file the password field holds the
// encrypted password as hexadecimal digits, two per byte; in a UserProfile it holds the plain password.
struct ProfileRecord {
    char userName[128];  // zero-terminated
    char password[132];  // zero-terminated

    std::string_view UserName() const { return FieldText(userName, sizeof userName); }
    std::string_view Password() const { return FieldText(password, sizeof password); }
};
static_assert(sizeof(ProfileRecord) == 260);
static_assert(offsetof(ProfileRecord, userName) == 0 && offsetof(ProfileRecord, password) == 128);
static_assert(std::is_trivially_copyable_v<ProfileRecord>);

// Layout of the file: a 32-bit little-endian signed index of the current (last used) record, then the
// records one after the other.
inline constexpr size_t kProfileHeaderSize = 4;
inline constexpr size_t kProfileFileMaxSize = kProfileHeaderSize + kMaxProfileRecords * sizeof(ProfileRecord);

// The saved accounts with their passwords decoded.
struct UserProfile {
    int32_t currentIndex = -1;  // as stored; -1 when the file is missing or shorter than 4 bytes
    int32_t count = 0;          // records read, 0 to 10
    ProfileRecord records[kMaxProfileRecords] = {};

    // The record at currentIndex when that lies within the records read; null otherwise.
    const ProfileRecord* Current() const {
        return currentIndex >= 0 && currentIndex < count ? &records[currentIndex] : nullptr;
    }
};
static_assert(offsetof(UserProfile, currentIndex) == 0 && offsetof(UserProfile, count) == 4 &&
              offsetof(UserProfile, records) == 8);
static_assert(sizeof(UserProfile) == 8 + kMaxProfileRecords * sizeof(ProfileRecord));

// The process-wide cipher under the profile key, built on first use; read-only, any thread.
const CBlowFishWrapper& ProfileCipher();

// Hexadecimal text to bytes, two digits per byte, high digit first; upper- and lower-case digits alike.
// None when the length is odd or a character is not a hexadecimal digit.
std::optional<std::string> HexToBytes(std::string_view text);

// The plain password of a file's password field text: hexadecimal digits decoded, decrypted in ECB mode
// under the profile key and stripped of trailing spaces, cut at a zero byte. Digits whose bytes are not
// whole 8-byte blocks give those bytes undecrypted; text that is not hexadecimal gives the empty text.
std::string DecodeProfilePassword(std::string_view fieldText);

// Parses the bytes of a profile file into profile (all of it replaced): the index, then up to 10 whole
// records with their passwords decoded. A partial record at the end and anything after the tenth record
// are ignored; fewer than 4 bytes give an empty profile. User names are always zero-terminated in
// the result. Reads only within bytes and writes only within profile.
void ParseUserProfile(std::string_view bytes, UserProfile& profile);

// Reads and parses the profile file at path. False, with profile empty (index -1, count 0), when the file
// cannot be opened or read.
bool ReadUserProfileFile(const std::string& path, UserProfile& profile);

// Reads the state folder's profile file anew (nothing is cached). A missing or unreadable file gives an
// empty profile and false; callers treat that as no saved account. Any thread.
bool ReadUserProfile(UserProfile& profile);

// The first record of the state folder's profile file whose user name equals userName without regard
// to case (a copy), or none. Any thread.
std::optional<ProfileRecord> FindUserProfile(std::string_view userName);

// The same search in a profile already read.
std::optional<ProfileRecord> FindUserProfile(const UserProfile& profile, std::string_view userName);

// The user name and password of the current record of the state folder's profile file. True when the
// file holds a record at its current index; otherwise false and both texts are emptied. Any thread.
bool GetCurrentUserProfile(std::string& userName, std::string& password);

// ---- writing (ravelctl profile add and remove: a silent client needs a saved password) ----------------

// The longest user name and plain password a record holds: the name field keeps its terminator; the
// password field holds at most 130 hexadecimal digits and a terminator, that is eight whole blocks.
inline constexpr size_t kMaxProfileUserNameBytes = sizeof(ProfileRecord::userName) - 1;
inline constexpr size_t kMaxProfilePasswordBytes = 64;

// The password field text of a plain password: padded with spaces to whole 8-byte blocks, encrypted in
// ECB mode under the profile key, two upper-case hexadecimal digits a byte. The inverse of
// DecodeProfilePassword for every password that ProfileEntryError accepts.
std::string EncodeProfilePassword(std::string_view password);

// Why a user name and password cannot be saved as they are (empty when they can): an empty name, a name
// or password too long for its field, a control character, or a password that ends in a space (the
// reader strips trailing spaces, so it would come back changed).
std::string ProfileEntryError(std::string_view userName, std::string_view password);

enum class ProfileChange { kAdded, kReplaced, kRemoved, kFull, kNotFound, kInvalid };

// Edits of a profile file's bytes. Records other than the one named are kept byte for byte (a record this
// program cannot decode is never rewritten); a partial record at the end and anything after the tenth,
// which no reader sees, are dropped; bytes shorter than the header count as an empty file.
//
// PutProfileRecord saves userName with password: the record whose name equals it without regard to case
// is replaced in place (the name as given), else a record is appended (kFull when ten are held). The
// current index is kept; a file without a current record gets the saved one as its current. kInvalid
// when ProfileEntryError objects (bytes unchanged).
ProfileChange PutProfileRecord(std::string& fileBytes, std::string_view userName, std::string_view password);

// RemoveProfileRecord removes the record of userName (matched without regard to case); later records move
// up and the current index follows its record (-1 when that was the one removed).
ProfileChange RemoveProfileRecord(std::string& fileBytes, std::string_view userName);

// Replaces the profile file at path atomically with fileBytes, mode 0600 (an existing file is narrowed
// to it). False, the old file untouched, on failure.
bool WriteUserProfileFile(const std::string& path, const std::string& fileBytes);

}  // namespace ravel
