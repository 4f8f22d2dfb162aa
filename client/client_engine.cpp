// Placeholder until the real binding lands.
#include "client/client_engine.h"

namespace ravel {

std::unique_ptr<IClientEngine> MakeDefaultClientEngine(CUser& /*user*/, ClientEngineOptions /*options*/) {
    return nullptr;
}

}  // namespace ravel
