// Owning handles for libnl objects, shared by the files of this layer that speak rtnetlink.
#pragma once

#include <netlink/cache.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include <memory>

namespace ravel::os::nl {

// Each deleter passes its object back to libnl's own release call, so the aliases below keep libnl
// objects in std::unique_ptr and release them on every early return.
struct SockDeleter {
    void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};
struct CacheDeleter {
    void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};
// Addresses, routes and callback sets are released with libnl's _put calls, which drop one
// reference, so a handle must hold a reference of its own, as Request's socketCb does for the one
// nl_socket_get_cb hands out.
struct AddrDeleter {
    void operator()(nl_addr* addr) const { nl_addr_put(addr); }
};
struct RouteDeleter {
    void operator()(rtnl_route* route) const { rtnl_route_put(route); }
};
struct MsgDeleter {
    void operator()(nl_msg* msg) const { nlmsg_free(msg); }
};
struct CbDeleter {
    void operator()(nl_cb* cb) const { nl_cb_put(cb); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;
using Cache = std::unique_ptr<nl_cache, CacheDeleter>;
using Addr = std::unique_ptr<nl_addr, AddrDeleter>;
using Route = std::unique_ptr<rtnl_route, RouteDeleter>;
using Msg = std::unique_ptr<nl_msg, MsgDeleter>;
using Cb = std::unique_ptr<nl_cb, CbDeleter>;

}  // namespace ravel::os::nl
