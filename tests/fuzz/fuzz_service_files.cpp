// Fuzz target: the service's outside texts. The input is read as the file back end's status file (what
// reads back must format and read back the same) and as the supervisor's timing list (bounded values).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/service_record.h"
#include "service/supervisor_timing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto status = ravel::ParseServiceStatusFile(text)) {
        const std::string again = ravel::ServiceStatusFileText(*status);
        const auto back = ravel::ParseServiceStatusFile(again);
        if (again != text || !back || back->state != status->state || back->text != status->text) {
            std::abort();
        }
    }
    if (const auto timings = ravel::service::ParseSupervisorTimings(text)) {
        using namespace std::chrono_literals;
        if (timings->check < 1ms || timings->check > 1000000000ms || timings->stopGrace > 1000000000ms) {
            std::abort();
        }
    }
    return 0;
}
