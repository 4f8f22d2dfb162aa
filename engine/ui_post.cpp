// The one installed poster of engine posts, guarded by its own lock.
#include "engine/ui_post.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/log.h"

namespace ravel {
namespace {

std::mutex g_posterLock;
std::shared_ptr<const UiPoster> g_poster;

}  // namespace

// The function is wrapped before taking the lock; an empty function stores a null pointer, which
// PostToUi treats as no poster.
void SetUiPoster(UiPoster poster) {
    std::shared_ptr<const UiPoster> next;
    if (poster) {
        next = std::make_shared<const UiPoster>(std::move(poster));
    }
    const std::lock_guard guard(g_posterLock);
    g_poster = std::move(next);
}

bool PostToUi(uint32_t message, uint32_t id) {
    // The pointer is copied under the lock and called after release, so a poster replaced
    // meanwhile stays alive for this call and a poster may call SetUiPoster without deadlock.
    std::shared_ptr<const UiPoster> poster;
    {
        const std::lock_guard guard(g_posterLock);
        poster = g_poster;
    }
    if (!poster) {
        RAVEL_LOG(Ravel, 3, "PostToUi\tno poster installed, dropped message[0x%x] id[%u]\n", message, id);
        return false;
    }
    (*poster)(message, id);
    return true;
}

}  // namespace ravel
