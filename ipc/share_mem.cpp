// Shared-memory sections: names and scope modes, the magic word and first-opener initialisation, the
// optional paired event, and the log lines of the client and of the service.
#include "ipc/share_mem.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/text_util.h"
#include "platform/linux/shared_memory.h"
#include "platform/log.h"

namespace ravel {
namespace {

constexpr size_t kMagicSize = sizeof(uint32_t);

std::atomic<void (*)(const char*)> g_serviceLog{nullptr};

// A line for the service's log (nothing unless the service installed its sink).
__attribute__((format(printf, 1, 2))) void ServiceLog(const char* format, ...) {
    void (*sink)(const char*) = g_serviceLog.load(std::memory_order_acquire);
    if (sink == nullptr) {
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    // va_start above initialises args; clang-tidy 14's checker misses it with g++'s compile flags.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sink(line);
}

bool ClientLogs() {
    return g_serviceLog.load(std::memory_order_acquire) == nullptr;
}

// The one line about a section that was refused or whose guard stayed busy: the service's log or the
// client's, whichever this process writes.
void LogRefusal(const std::string& name, const std::string& why) {
    if (ClientLogs()) {
        RAVEL_LOG(Ravel, 1, "CShareMem section %s not opened: %s\n", name.c_str(), why.c_str());
    } else {
        ServiceLog("CShareMem section %s not opened: %s\n", name.c_str(), why.c_str());
    }
}

}  // namespace

std::string SectionBaseName(std::string_view baseName) {
    if (baseName.empty()) {
        return std::string(kDefaultSharedMemName);
    }
    std::string lower(baseName);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

bool IsPasswordSection(std::string_view baseName) {
    // Only the section's kind counts, the part before the account name (or slot number) that follows the
    // first '_': an account called "password" must not make its domain list unreadable to the desktop side.
    const std::string lower = SectionBaseName(baseName);
    return std::string_view(lower).substr(0, lower.find('_')).find("password") != std::string_view::npos;
}

void SetShareMemServiceLog(void (*sink)(const char* line)) {
    g_serviceLog.store(sink, std::memory_order_release);
}

void LogShareMemArray(std::string_view baseName, size_t size) {
    if (ClientLogs()) {
        RAVEL_LOG(Ravel, 2, "CShareMemArray[%.*s][%d]\n", static_cast<int>(baseName.size()), baseName.data(),
                  static_cast<int>(size));
    }
}

CShareMem::CShareMem(int mode, std::string_view baseName, size_t size, bool wantEvent, SectionOpen open)
    : baseName_(SectionBaseName(baseName)) {
    OpenSection(mode, size, open);
    if (data_ != nullptr && wantEvent) {
        OpenEvent();
    }
}

CShareMem::~CShareMem() {
    data_ = nullptr;
    const std::string eventName = event_ ? event_->Name() : std::string();
    event_.reset();
    if (section_) {
        // The last holder removes the section's event, also when it never asked for the event itself (an
        // earlier holder made it): otherwise the event, and a signal set in it, would outlive the section.
        section_->Close([this, &eventName] {
            os::NamedSemaphore::Remove(fullName_ + "_Eve");
            if (!eventName.empty()) {
                os::NamedSemaphore::Remove(eventName);
            }
        });
    }
}

void CShareMem::OpenSection(int mode, size_t size, SectionOpen open) {
    if (size > (static_cast<size_t>(1) << 30)) {
        return;  // far beyond any section of the system: a caller's mistake, not a request to honour
    }
    const unsigned fileMode = IsPasswordSection(baseName_) ? 0600 : 0666;
    const std::string global = os::ShmSectionName(true, baseName_);
    const std::string session = os::ShmSectionName(false, baseName_);
    struct Attempt {
        const std::string* name;
        bool create;
    };
    const bool mayCreate = open == SectionOpen::kOpenOrCreate;
    std::vector<Attempt> attempts;
    if (mode == kShareGlobal) {
        attempts = {{&global, mayCreate}};
    } else if (mode == kShareSession) {
        attempts = {{&session, mayCreate}};
    } else if (mode == kShareEither) {
        attempts = {{&global, false}, {&session, false}};
        if (mayCreate) {
            attempts.push_back({&global, true});
            attempts.push_back({&session, true});
        }
    }
    // The first opener of a section (whichever program) clears it and marks it; later ones keep the content.
    // This runs under the section's guard, so a later opener never clears what a first one already wrote.
    bool initialised = false;
    const auto initialise = [size, &initialised](void* view) {
        std::atomic_ref<uint32_t> magic(*static_cast<uint32_t*>(view));
        if (magic.load() != kShareMemMagic) {
            std::memset(static_cast<char*>(view) + kMagicSize, 0, size);
            magic.store(kShareMemMagic);
            initialised = true;
        }
    };
    int error = 0;
    for (const auto& attempt : attempts) {
        std::string why;
        section_ = os::SharedSection::Open(*attempt.name, kMagicSize + size, attempt.create, fileMode, &error,
                                           initialise, &why);
        if (!why.empty()) {
            LogRefusal(*attempt.name, why);
        }
        const unsigned handle = section_ ? static_cast<unsigned>(section_->Handle()) : 0u;
        if (section_ && section_->FoundHolder()) {
            ServiceLog("OpenFileMappingA, input name:%s, return handle:0x%.8X\n", attempt.name->c_str(),
                       handle);
        } else if (attempt.create) {
            ServiceLog("CreateFileMappingA, input name:%s, return handle:0x%.8X, %d\n", attempt.name->c_str(),
                       handle, error);
        }
        if (section_) {
            fullName_ = *attempt.name;
            break;
        }
    }
    if (!section_) {
        missing_ = !attempts.empty() && error == ENOENT;
        if (ClientLogs() && !attempts.empty()) {
            RAVEL_LOG(Ravel, 2, "MapViewOfFile Error [%d] address[%08X] \n", error, 0u);
        }
        return;
    }
    char* view = static_cast<char*>(section_->View());
    if (ClientLogs()) {
        RAVEL_LOG(Ravel, 2, "MapViewOfFile Error [%d] address[%08X] \n", 0,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(view)));
    }
    if (initialised) {
        ServiceLog("Buffer first created and not inited, we init it\n");
    } else {
        ServiceLog("Buffer has been inited, we just use it\n");
    }
    data_ = view + kMagicSize;
    size_ = size;
    foundExisting_ = section_->FoundHolder();
}

void CShareMem::OpenEvent() {
    event_ = os::NamedSemaphore::OpenExisting(fullName_);
    if (event_) {
        if (ClientLogs()) {
            RAVEL_LOG(Ravel, 2, "OpenEventA success, using existing event object!\n");
        }
        return;
    }
    const std::string name = fullName_ + "_Eve";
    if (ClientLogs()) {
        RAVEL_LOG(Ravel, 2,
                  "OpenEventA failed, call CreateEventA to create our own event with name: \"%s\"\n",
                  name.c_str());
    }
    event_ = os::NamedSemaphore::OpenOrCreate(name, IsPasswordSection(baseName_) ? 0600 : 0666);
}

bool CShareMem::IsHeldElsewhere() const {
    return data_ != nullptr && section_ && section_->HeldByAnotherProcess();
}

size_t CShareMem::HolderCount() const {
    return data_ != nullptr && section_ ? section_->HolderCount() : 0;
}

std::unique_ptr<os::SectionOpenWatch> CShareMem::WatchOpens() const {
    return data_ != nullptr && section_ ? os::SectionOpenWatch::Create(*section_) : nullptr;
}

int32_t CShareMem::ReadInt() const {
    if (data_ == nullptr || size_ < sizeof(int32_t)) {
        return 0;
    }
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(data_)).load();
}

bool CShareMem::WriteInt(int32_t value) {
    if (data_ == nullptr || size_ < sizeof(int32_t)) {
        return false;
    }
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(data_)).store(value);
    return true;
}

bool CShareMem::CompareExchangeInt(int32_t expected, int32_t value) {
    if (data_ == nullptr || size_ < sizeof(int32_t)) {
        return false;
    }
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(data_))
        .compare_exchange_strong(expected, value);
}

std::string CShareMem::ReadText() const {
    if (data_ == nullptr) {
        return {};
    }
    return std::string(FieldText(data_, size_));
}

bool CShareMem::WriteText(std::string_view text) {
    if (data_ == nullptr || size_ == 0) {
        return false;
    }
    CopyToField(data_, size_, text);
    return true;
}

bool CShareMem::SignalEvent() {
    return event_ != nullptr && event_->Signal();
}

bool CShareMem::WaitEvent(std::chrono::milliseconds timeout) {
    return event_ != nullptr && event_->Wait(timeout);
}

}  // namespace ravel
