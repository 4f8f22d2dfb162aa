// CDDNSServerApi: server-list rules, the operations of the web API with their success tests and log
// lines, and the MD5 signatures.
#include "protocol/ddns_server_api.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "platform/identity.h"
#include "platform/linux/files.h"
#include "platform/log.h"
#include "platform/text_encoding.h"
#include "platform/utility.h"
#include "protocol/api_codec.h"
#include "protocol/name_resolver.h"
#include "protocol/service_hosts.h"

namespace ravel {
namespace {

// Compares only the first prefix.size() bytes; substr clamps to the text, so a text shorter than
// the prefix fails, for example "0" against "00".
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Works out the answer once per process through a function-local static. The command line's
// NUL-separated arguments become spaces, so this is a plain substring match over the whole line,
// and "--tdpro" also matches. An unreadable file gives an empty line, and so false.
bool IsTdproProcess() {
    static const bool tdpro = [] {
        std::string line = os::ReadWholeFile("/proc/self/cmdline", 1u << 20).value_or(std::string());
        std::replace(line.begin(), line.end(), '\0', ' ');
        return line.find("-tdpro") != std::string::npos;
    }();
    return tdpro;
}

// The log module number is set before the first log line of this object.
CDDNSServerApi::CDDNSServerApi(const std::vector<std::string>& servers)
    : wireEncoding_(CUtility::GetWireCodePage()), client_({}, kServiceTimeoutMs) {
    log::ModuleNumber(log::Module::DDNSApi);
    RAVEL_LOG(DDNSApi, 2, "CDDNSServerApi\tInitialization\t\n");
    // paid only picks the host names of the default entries and the Host of the LoginSvrIP entry.
    // Given addresses always carry the free .com name.
    const bool paid = CUtility::IsVu();
    const std::string mainCom = MainHostName(paid, false);
    for (const auto& address : servers) {
        client_.AddServer(address, kServicePort, MainHostName(false, false));
    }
    // The defaults are added only when no address is given. The LoginSvrIP entry below is appended
    // in both cases.
    if (servers.empty()) {
        const std::string mainCn = MainHostName(paid, true);
        client_.AddServer(mainCom, kServicePort, mainCom);
        client_.AddServer(mainCn, kServicePort, mainCn);
    }
    // Only a dotted IPv4 text is used, so a host name or an empty value stored there adds nothing.
    const std::string loginServer = CUtility::GetRootRegistryValue(reg::kLoginSvrIP);
    if (CUtility::IsValidIPv4(loginServer)) {
        client_.AddServer(loginServer, kServicePort, mainCom);
    }
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tInitialization\tFinish\n");
}

CDDNSServerApi::~CDDNSServerApi() {
    RAVEL_LOG(DDNSApi, 2, "CDDNSServerApi\tDestory\t\n");
}

// On failure out is left as it was. The operation name is printed with %.*s because a string_view
// need not end in NUL.
bool CDDNSServerApi::ToWire(std::string_view operation, std::string_view text, std::string& out) const {
    auto wire = Utf8ToWire(text, wireEncoding_);
    if (!wire) {
        RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\t%.*s\ttext not representable in %s\n",
                  static_cast<int>(operation.size()), operation.data(), wireEncoding_.c_str());
        return false;
    }
    out = std::move(*wire);
    return true;
}

// Every request passes stop_, so SetStopToken has to come before this. When the reply cannot be
// converted, the raw wire bytes are returned unchanged rather than an empty string.
std::string CDDNSServerApi::Send(bool post, const std::string& path, const std::string& body) {
    std::string wire = post ? client_.Post(path, body, stop_) : client_.Get(path, stop_);
    std::optional<std::string> utf8 = ConvertEncodingLossy(wire, wireEncoding_, "UTF-8");
    if (!utf8) {
        return wire;
    }
    return std::move(*utf8);
}

bool CDDNSServerApi::Login(std::string_view user, std::string_view password, bool withTime,
                           std::string& reply) {
    RAVEL_LOG(DDNSApi, 2, "CDDNSServerApi\tLogin\t\n");
    reply.clear();
    // Each form of the password that can reach the logged URL is handed to log::AddSecret: the
    // UTF-8 text here, and the wire and URL-encoded forms below.
    log::AddSecret(password);
    std::string wUser, wPassword, wVersion, wKey, wOs, wVendor;
    // The conversions short-circuit, so the first text that fails ends the call with false. reply
    // then stays empty because it was cleared above.
    if (!ToWire("Login", user, wUser) || !ToWire("Login", password, wPassword) ||
        !ToWire("Login", CUtility::GetRootRegistryValue(reg::kVersion), wVersion) ||
        !ToWire("Login", GetLoginClientKey(), wKey) || !ToWire("Login", GetOSVersionText(), wOs) ||
        !ToWire("Login", CUtility::GetVendor(), wVendor)) {
        return false;
    }
    // The password goes through UrlEncodePassword, while every other value goes through
    // EncodeParamValue.
    const std::string encodedPassword = UrlEncodePassword(wPassword);
    log::AddSecret(wPassword);
    log::AddSecret(encodedPassword);
    std::string path = "/client_login.php?user_name=" + EncodeParamValue(wUser) +
                       "&passwd=" + encodedPassword + "&agent=windows&version=" + EncodeParamValue(wVersion) +
                       "&clientkey=" + EncodeParamValue(wKey) + "&osver=" + EncodeParamValue(wOs) +
                       "&vendor=" + EncodeParamValue(wVendor) + "&cversion=1.1";
    // time_t is cut to 32 bits and then read as signed, so the value is printed in signed decimal.
    // 1700000000 prints as is, while 3000000000 would print as -1294967296.
    if (withTime) {
        const auto now = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
        path += "&time=" + std::to_string(static_cast<int32_t>(now));
    }
    reply = Send(false, path);
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tLogin\turl[%s] result[%s]\n", path.c_str(), reply.c_str());

    // After a stop no name is resolved and no setting is written. The success test still runs on
    // whatever reply was received.
    if (stop_.stop_requested()) {
        RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tLogin\tstopped; LoginSvrIP kept\n");
        return IsResultCode(reply);
    }
    // The server that was tried last, as a dotted address, for the next start.
    const std::string last = CurrentServerAddress();
    // An empty address skips resolution. Only the first resolved address is stored, and only when
    // it is dotted IPv4.
    const std::vector<std::string> addresses = last.empty() ? std::vector<std::string>() : ResolveHost(last);
    if (!addresses.empty() && CUtility::IsValidIPv4(addresses.front())) {
        CUtility::EnsureRegistryRoot();
        CUtility::SetRegistryValue("", reg::kLoginSvrIP, addresses.front());
    } else {
        RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tLogin\tserver[%s] does not resolve; LoginSvrIP kept\n",
                  last.c_str());
    }
    // The outcome depends only on the reply, never on whether the setting was updated.
    return IsResultCode(reply);
}

bool CDDNSServerApi::GetDomainList(std::string_view user, std::string_view key, std::string_view randText,
                                   std::string& reply) {
    RAVEL_LOG(DDNSApi, 2, "CDDNSServerApi\tGetDomainList\t\n");
    reply.clear();
    std::string wUser, wKey, wRand;
    if (!ToWire("GetDomainList", user, wUser) || !ToWire("GetDomainList", key, wKey) ||
        !ToWire("GetDomainList", randText, wRand)) {
        return false;
    }
    const std::string path = "/client_getDomainList.php?user_name=" + EncodeParamValue(wUser) +
                             "&key=" + EncodeParamValue(wKey) + "&randText=" + EncodeParamValue(wRand);
    reply = Send(false, path);
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tGetDomainList\turl[%s] result[%s]\n", path.c_str(), reply.c_str());
    return IsResultCode(reply);
}

bool CDDNSServerApi::SubmitIPToServer(std::string_view user, std::string_view key, std::string_view randText,
                                      std::string_view domain, std::string_view sid, std::string& reply) {
    RAVEL_LOG(DDNSApi, 2, "CDDNSServerApi\tSubmitIPToServer\t\n");
    reply.clear();
    std::string wUser, wKey, wRand, wDomain, wSid;
    if (!ToWire("SubmitIPToServer", user, wUser) || !ToWire("SubmitIPToServer", key, wKey) ||
        !ToWire("SubmitIPToServer", randText, wRand) || !ToWire("SubmitIPToServer", domain, wDomain) ||
        !ToWire("SubmitIPToServer", sid, wSid)) {
        return false;
    }
    // The values are copied into strings because %s needs NUL-terminated text. The log shows the
    // UTF-8 inputs, not their wire forms.
    const std::string u(user), k(key), r(randText), d(domain), s(sid);
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tSubmitIPToServer\tpost[user_name=%s]\n", u.c_str());
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tSubmitIPToServer\tpost[key=%s]\n", k.c_str());
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tSubmitIPToServer\tpost[randText=%s]\n", r.c_str());
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tSubmitIPToServer\tpost[domain=%s]\n", d.c_str());
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tSubmitIPToServer\tpost[sid=%s]\n", s.c_str());
    // The values travel in the form body, so the logged url below is only the bare path.
    const std::string path = "/client_saveDomainList.php";
    const std::string body = "user_name=" + EncodeParamValue(wUser) + "&key=" + EncodeParamValue(wKey) +
                             "&randText=" + EncodeParamValue(wRand) + "&domain=" + EncodeParamValue(wDomain) +
                             "&sid=" + EncodeParamValue(wSid);
    reply = Send(true, path, body);
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tSubmitIPToServer\turl[%s] result[%s]\n", path.c_str(),
              reply.c_str());
    // The only test is the "00" prefix, with no IsResultCode check. An empty reply fails.
    const bool ok = StartsWith(reply, "00");
    if (ok) {
        RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tSubmitIPToServer上报IP返回状态[%s]\n", reply.c_str());
    } else {
        RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tSubmitIPToServer上报IP返回错误[%s]\n", reply.c_str());
    }
    return ok;
}

bool CDDNSServerApi::GetOutIPByDDNSHttp(std::string_view user, std::string_view key,
                                        std::string_view randText, std::string& reply) {
    RAVEL_LOG(DDNSApi, 2, "CDDNSServerApi\tGetOutIPByDDNSHttp\t\n");
    reply.clear();
    std::string wUser, wKey, wRand;
    if (!ToWire("GetOutIPByDDNSHttp", user, wUser) || !ToWire("GetOutIPByDDNSHttp", key, wKey) ||
        !ToWire("GetOutIPByDDNSHttp", randText, wRand)) {
        return false;
    }
    const std::string path = "/client_getIP.php?user_name=" + EncodeParamValue(wUser) +
                             "&key=" + EncodeParamValue(wKey) + "&randText=" + EncodeParamValue(wRand);
    reply = Send(false, path);
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tGetOutIPByDDNSHttp\turl[%s] result[%s]\n", path.c_str(),
              reply.c_str());
    return reply.size() > 2 && StartsWith(reply, "00");
}

// The reply is not given back to the caller. It is only logged and tested.
bool CDDNSServerApi::QueryIsPaiedUser(std::string_view user, std::string_view secondText) {
    RAVEL_LOG(DDNSApi, 2, "CDDNSServerApi\tQueryIsPaiedUser\t\n");
    std::string wUser, wSecond;
    if (!ToWire("QueryIsPaiedUser", user, wUser) || !ToWire("QueryIsPaiedUser", secondText, wSecond)) {
        return false;
    }
    // Two-step signature: PassPhrase is the MD5 hex of user plus secondText, and MD5STR is the MD5
    // hex of user, PassPhrase and the salt. Both are hex digests, so they are put into the URL
    // without encoding.
    const std::string passPhrase = Md5Hex(wUser + wSecond);
    const std::string md5str = Md5Hex(wUser + passPhrase + std::string(kSignatureSalt));
    const std::string path = "/IsPaiedUser.php?userName=" + EncodeParamValue(wUser) +
                             "&PassPhrase=" + passPhrase + "&MD5STR=" + md5str;
    const std::string reply = Send(false, path);
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tQueryIsPaiedUser\turl[%s] result[%s]\n", path.c_str(),
              reply.c_str());
    // Both tests must pass: a result code, and one that begins with "Result:00".
    return IsResultCode(reply) && StartsWith(reply, "Result:00");
}

bool CDDNSServerApi::CheckGroupType(std::string_view user, std::string_view password, std::string& reply) {
    RAVEL_LOG(DDNSApi, 2, "CDDNSServerApi\tCheckGroupType\t\n");
    reply.clear();
    log::AddSecret(password);
    std::string wUser, wPassword;
    if (!ToWire("CheckGroupType", user, wUser) || !ToWire("CheckGroupType", password, wPassword)) {
        return false;
    }
    // A leading 0x01 marks a digest that was already computed. The marker is dropped and the rest
    // is used as it is, so "\x01abcd" gives "abcd". Any other password, the empty one included, is
    // hashed here.
    const std::string digest =
        !wPassword.empty() && wPassword.front() == '\x01' ? wPassword.substr(1) : Md5Hex(wPassword);
    const std::string passPhrase = Md5Hex(wUser + digest);
    const std::string md5str = Md5Hex(wUser + passPhrase + std::string(kSignatureSalt));
    log::AddSecret(wPassword);
    log::AddSecret(digest);
    log::AddSecret(passPhrase);
    // Unlike QueryIsPaiedUser, PassPhrase goes through EncodeParamValue here.
    const std::string path = "/checkGroupType.php?userName=" + EncodeParamValue(wUser) +
                             "&PassPhrase=" + EncodeParamValue(passPhrase) + "&MD5STR=" + md5str;
    reply = Send(false, path);
    // This operation writes no url or result log line.
    return IsResultCode(reply);
}

bool CDDNSServerApi::GetNatDomains(std::string_view domainNames, std::string& reply) {
    RAVEL_LOG(DDNSApi, 2, "CDDNSServerApi\tGetNatDomains\t\n");
    reply.clear();
    std::string wNames;
    if (!ToWire("GetNatDomains", domainNames, wNames)) {
        return false;
    }
    // When the process is not "-tdpro", the parameter is still sent, as an empty "&ptype=".
    const std::string path = "/client_getNatDomainList.php?DomainNames=" + EncodeParamValue(wNames) +
                             "&ptype=" + (IsTdproProcess() ? "tdpro" : "");
    reply = Send(false, path);
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tGetNatDomains\turl[%s] result[%s]\n", path.c_str(), reply.c_str());
    return StartsWith(reply, "APIResult;");
}

// Shared by the two mapping-list operations. operation only names the log lines, and page is the
// path that "?DomainNames=" is appended to. MD5STR is the MD5 hex of the wire-form names plus the
// salt.
bool CDDNSServerApi::GetMappingList(const char* operation, const char* page, std::string_view domainNames,
                                    std::string& reply) {
    RAVEL_LOG(DDNSApi, 2, "CDDNSServerApi\t%s\t\n", operation);
    reply.clear();
    std::string wNames;
    if (!ToWire(operation, domainNames, wNames)) {
        return false;
    }
    const std::string md5str = Md5Hex(wNames + std::string(kSignatureSalt));
    const std::string path =
        std::string(page) + "?DomainNames=" + EncodeParamValue(wNames) + "&MD5STR=" + md5str;
    reply = Send(false, path);
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\t%s\turl[%s] result[%s]\n", operation, path.c_str(), reply.c_str());
    return StartsWith(reply, "Result:00");
}

// Mapping list for cloud clients, using the shared request form and the "Result:00" test.
bool CDDNSServerApi::GetYunDomains(std::string_view domainNames, std::string& reply) {
    return GetMappingList("GetYunDomains", "/client_getNatYunclientDomainList.php", domainNames, reply);
}

// Mapping list for NAT accounts without client, with the same request form and test as
// GetYunDomains.
bool CDDNSServerApi::GetNatMobileDomains(std::string_view domainNames, std::string& reply) {
    return GetMappingList("GetNatMobileDomains", "/client_getNatNoclientDomainList.php", domainNames, reply);
}

bool CDDNSServerApi::GetUserLoginStatus(std::string_view user, std::string& reply) {
    RAVEL_LOG(DDNSApi, 2, "CDDNSServerApi\tGetUserLoginStatus\t\n");
    reply.clear();
    std::string wUser;
    if (!ToWire("GetUserLoginStatus", user, wUser)) {
        return false;
    }
    const std::string path = "/client_getYunUserLoginStatus.php?user_name=" + EncodeParamValue(wUser);
    reply = Send(false, path);
    RAVEL_LOG(DDNSApi, 1, "CDDNSServerApi\tGetUserLoginStatus\turl[%s] result[%s]\n", path.c_str(),
              reply.c_str());
    // Only the length is checked: any reply of three or more characters counts as success,
    // whatever its content.
    return reply.size() >= 3;
}

}  // namespace ravel
