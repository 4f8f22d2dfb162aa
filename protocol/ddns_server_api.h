// CDDNSServerApi: the client side of the service's web API. A short-lived object built over a list of
// servers for one operation; each operation forms one request, sends it through RobustHTTPClient and
// checks the reply. Texts go to the service in its wire encoding (GBK) and come back as UTF-8.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/robust_http_client.h"

namespace ravel {

// The port of the service's web API.
inline constexpr uint16_t kServicePort = 5353;
// Time-out of every web API request, in milliseconds.
inline constexpr int kServiceTimeoutMs = 5000;

class CDDNSServerApi {
  public:
    // Sets up the server entries: each given address (port 5353, Host header the free main .com host
    // name); with none given, the main host name in its .com and .cn forms (paid ones when the account's
    // "vu" setting is non-zero); then, when the root setting "LoginSvrIP" holds a dotted IPv4 address,
    // that address with the main .com host name. Created and used on one thread.
    explicit CDDNSServerApi(const std::vector<std::string>& servers = {});
    ~CDDNSServerApi();
    CDDNSServerApi(const CDDNSServerApi&) = delete;
    CDDNSServerApi& operator=(const CDDNSServerApi&) = delete;

    // The stop token of every later request of this object (none by default). Once stop is requested, the
    // request under way ends at once and no further server is tried: the operation then returns false
    // with an empty reply (or what was received), so a thread told to stop leaves a login or a refresh
    // within a moment instead of after every server's time-outs. Set it before the first operation.
    void SetStopToken(std::stop_token stop) { stop_ = std::move(stop); }

    // Each operation returns true when the reply passes its success test. reply receives the reply as
    // UTF-8: empty when no server answered, else the (last) server's reply, which the caller may hand to
    // ErrorToClientMsg. False with an empty reply also when a text cannot be put into the wire encoding.

    // Logs in (reply is a result code). withTime adds the current time. Whatever the outcome, the last
    // server tried is resolved (name_resolver.h) and stored as the root setting "LoginSvrIP", unless a stop
    // was requested (the setting is then kept, and no name is resolved).
    bool Login(std::string_view user, std::string_view password, bool withTime, std::string& reply);
    // The domain list (reply is a result code).
    bool GetDomainList(std::string_view user, std::string_view key, std::string_view randText,
                       std::string& reply);
    // POSTs the submission text (success: the reply begins with "00").
    bool SubmitIPToServer(std::string_view user, std::string_view key, std::string_view randText,
                          std::string_view domain, std::string_view sid, std::string& reply);
    // The caller's outside address as the service sees it (success: longer than 2 characters, "00").
    bool GetOutIPByDDNSHttp(std::string_view user, std::string_view key, std::string_view randText,
                            std::string& reply);
    // True when the account is paid ("Result:00").
    bool QueryIsPaiedUser(std::string_view user, std::string_view secondText);
    // The group check (reply is a result code). A password whose first byte is 0x01 is taken as the MD5
    // digest text of the password already.
    bool CheckGroupType(std::string_view user, std::string_view password, std::string& reply);
    // NAT channel list for domain names (success: "APIResult;").
    bool GetNatDomains(std::string_view domainNames, std::string& reply);
    // Mapping lists for cloud clients and for NAT accounts without client (success: "Result:00").
    bool GetYunDomains(std::string_view domainNames, std::string& reply);
    bool GetNatMobileDomains(std::string_view domainNames, std::string& reply);
    // The cloud client's login status as JSON (success: at least 3 characters).
    bool GetUserLoginStatus(std::string_view user, std::string& reply);

    // The address text of the server last tried; empty before any request.
    std::string CurrentServerAddress() const { return client_.CurrentServerAddress(); }
    const RobustHTTPClient& Client() const { return client_; }

  private:
    // Sends one GET (or POST) and converts the reply to UTF-8.
    std::string Send(bool post, const std::string& path, const std::string& body = {});
    // Text in the wire encoding, or none (logged) when it cannot be converted.
    bool ToWire(std::string_view operation, std::string_view text, std::string& out) const;
    bool GetMappingList(const char* operation, const char* page, std::string_view domainNames,
                        std::string& reply);

    std::string wireEncoding_;
    RobustHTTPClient client_;
    std::stop_token stop_;
};

// True when this process's command line contains "-tdpro" (the NAT list's "ptype" is then "tdpro").
bool IsTdproProcess();

}  // namespace ravel
