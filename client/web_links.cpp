// The web links' targets and their opening.
#include "client/web_links.h"

#include <utility>

#include "client/main_window_view.h"
#include "platform/language.h"
#include "platform/linux/files.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/service_hosts.h"

namespace ravel {
namespace {

WebTarget UrlKey(const char* key) {
    return {WebTarget::Kind::Url, LoadLanguageText("URL", key, "")};
}

// A page of the service's web site.
WebTarget ServicePage(std::string_view path) {
    return {WebTarget::Kind::Url, "http://" + GetServiceHost(ServiceHost::WebCom) + std::string(path)};
}

}  // namespace

CWebLinks::CWebLinks(std::string programFolder) : programFolder_(std::move(programFolder)) {}

bool CWebLinks::Handles(uint32_t id) {
    switch (id) {
        case kCmdRegisterLink:
        case kCmdRegisterGuide:
        case kCmdHelpFriend:
        case kCmdSuggest:
        case kCmdSite:
        case kCmdSite2:
        case kCmdQuestions:
        case kCmdNubo8:
        case kCmdPurchaseLink:
        case kCmdTrayPurchase:
        case kCmdDomainManagement:
        case kCmdDomainManagement2:
        case kCmdHelpFile:
        case kCmdAboutLink:
            return true;
        default:
            return false;
    }
}

WebTarget CWebLinks::Target(uint32_t id) const {
    switch (id) {
        case kCmdRegisterLink:
            // The accounting-suite edition registers on a page of its own.
            return CUtility::IsErp() ? ServicePage("/ddns_client/ddns_client_plerp_frame.php")
                                     : UrlKey("regguide");
        case kCmdRegisterGuide:
            return UrlKey("regguide");
        case kCmdAboutLink:  // the about box's link: its address is the link's own text
            return {WebTarget::Kind::Url, LoadLanguageText("AboutDlg", "about003", "", 256)};
        case kCmdHelpFriend:
            return UrlKey("helpfriend");
        case kCmdSuggest:
            return UrlKey("suggest");
        case kCmdSite:
        case kCmdSite2:
            return UrlKey("siteurl");
        case kCmdQuestions:
            return UrlKey("quorixurl");
        case kCmdNubo8:
            return UrlKey("nubo8url");
        case kCmdPurchaseLink:
        case kCmdTrayPurchase:
            // The link and the tray item open the same page: no credentials travel with it.
            return ServicePage("/purchase/purchase.php?item=prof");
        case kCmdDomainManagement:
        case kCmdDomainManagement2:
            return ServicePage("/user/user.php?item=dnsman");
        case kCmdHelpFile:
            return {WebTarget::Kind::File, programFolder_ + "/" + kHelpFileName};
        default:
            return {};
    }
}

bool CWebLinks::Open(uint32_t id, IMainWindowView& view) const {
    const WebTarget target = Target(id);
    switch (target.kind) {
        case WebTarget::Kind::Url:
            // Only web pages: a "file:" or other address from Language.ini would have the desktop's opener
            // run local files.
            if (CUtility::IsWebAddress(target.text)) {
                view.OpenUrl(target.text);
                return true;
            }
            break;
        case WebTarget::Kind::File:
            if (os::IsRegularFile(target.text)) {
                view.OpenFile(target.text);
                return true;
            }
            break;
        case WebTarget::Kind::None:
            break;
    }
    RAVEL_LOG(Ravel, 2, "CWebLinks::Open id[%u] target[%s] not opened\n", id, target.text.c_str());
    return false;
}

}  // namespace ravel
