// The main window controller's actions on the account: the two saves (from the tree, from the shared edit
// section), the refresh button, the repair and the cloud user-status check.
#include <string>
#include <utility>
#include <vector>

#include "base/ipv4.h"
#include "base/text_util.h"
#include "client/main_dlg_impl.h"
#include "engine/account/user.h"
#include "ipc/segment_records.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/log.h"

namespace ravel {
namespace {

// What an edit did to one record, logged once the account lock is let go.
struct EditNote {
    // The name used in the log line: host and zone joined by a dot for a tree edit, or the shared
    // section's full name as given for an edited entry.
    std::string fullName;
    std::string address;
    bool badAddress = false;  // not a dotted IPv4 address: not stored
    bool unknown = false;     // no such record
};

// Only flagged notes produce a line, and unknown wins if both flags are set. It runs after the
// account lock is released, so logging never happens under the lock.
void LogNotes(const char* where, const std::vector<EditNote>& notes) {
    for (const EditNote& note : notes) {
        if (note.unknown) {
            RAVEL_LOG(Ravel, 2, "%s no record [%s]\n", where, note.fullName.c_str());
        } else if (note.badAddress) {
            RAVEL_LOG(Ravel, 2, "%s [%s] address [%s] is not a dotted IPv4 address: not stored\n", where,
                      note.fullName.c_str(), note.address.c_str());
        }
    }
}

// The host label of an edited entry: its full name without ".zone" (a bare label is taken as it is).
std::string_view HostOf(std::string_view fullName, std::string_view zone) {
    if (fullName.size() > zone.size() + 1 && fullName.substr(fullName.size() - zone.size()) == zone &&
        fullName[fullName.size() - zone.size() - 1] == '.') {
        return fullName.substr(0, fullName.size() - zone.size() - 1);
    }
    return fullName;
}

}  // namespace

// ---- saves -------------------------------------------------------------------------------------------

void CTarselFreeDlg::Impl::SubmitSave(bool submit, bool settle, std::string& message, bool& ok) {
    // Carries the engine's outputs back from whichever thread ran the work, so the caller reads
    // them only after the work returns.
    struct Result {
        bool ok = false;
        SaveOutcome outcome = SaveOutcome::Nothing;
        std::string message;
    };
    // submit and settle are captured by value, so the lambda can run on the helper thread or
    // inline.
    auto work = [this, submit, settle](const std::stop_token& stop) {
        Result r;
        // The outcome filled by the save is what SettleSubmission receives, so settling always
        // follows the save it belongs to.
        r.ok = engine.SaveDomainChange(r.message, submit, true, stop, r.outcome);
        // The engine decides what becomes of the marks (free accounts: its own rule; paid: confirmation).
        if (settle) {
            engine.SettleSubmission(r.outcome);
        }
        return r;
    };
    // At exit the queue no longer dispatches: the save (which sends nothing then) runs right here.
    Result r = shutDown || exiting ? work(std::stop_token{}) : RunLong(work);
    message = std::move(r.message);
    ok = r.ok;
}

void CTarselFreeDlg::Impl::SaveFromTree(bool atExit) {
    RAVEL_LOG(Ravel, 2, "CTarselFreeDlg::OnButtonSave atExit[%d]\n", atExit ? 1 : 0);
    // Both the tree and the all-domains list are read from the view before the account lock is
    // taken.
    const DomainTreeModel tree = view.GetDomainTree();
    allDynamic = view.GetAllDomains();
    std::vector<EditNote> notes;
    {
        auto account = user.Lock();
        for (const TreeGroup& group : tree.groups) {
            for (const TreeHost& host : group.hosts) {
                DomainRecord* record = account->FindDomain(host.zone, host.host);
                if (record == nullptr) {
                    // An unknown host is only noted; the flags and force mark below are not
                    // applied to anything for it.
                    notes.push_back({host.host + "." + host.zone, host.address, false, true});
                    continue;
                }
                // An unchanged address is never validated. A bad new address leaves the stored
                // address and the dirty mark as they were, but the flags below are still written.
                if (record->Address() != host.address) {
                    if (IsDottedIPv4(host.address)) {
                        CopyToField(record->address, sizeof record->address, host.address);
                        record->dirty = 1;
                    } else {
                        notes.push_back({host.host + "." + host.zone, host.address, true, false});
                    }
                }
                // forceChanged dirties only the first matching record in tree order and is then
                // cleared. If no tree host matches a record, it stays set for a later save.
                if (forceChanged) {
                    record->dirty = 1;
                    forceChanged = false;
                }
                // Both flags are overwritten on every visit without marking the record dirty; a
                // flag-only change is sent only if something else dirtied the record.
                record->bLocalIP = host.notLocal ? 0 : 1;
                record->bServed = host.useDdns ? 1 : 0;
            }
        }
    }
    LogNotes("CTarselFreeDlg::OnButtonSave", notes);

    std::string message;
    bool ok = false;
    // The last save at exit stores the options only: it sends nothing and starts no confirmation.
    SubmitSave(interactiveSave && !atExit, !atExit, message, ok);
    // A failed non-interactive save shows nothing; it only leaves the tree's edits in place.
    if (!ok && interactiveSave && !atExit) {
        WriteMessageBox(message);
    } else if (ok && !atExit) {
        view.DiscardTreeEdits();  // saved: the next refill shows the account's values (a failure keeps them)
    }
}

void CTarselFreeDlg::Impl::SaveFromEdits() {
    std::vector<EditedDomain> edits;
    // With no segments or an empty section, edits stays empty; no record is touched, but the save
    // below still runs.
    if (segments != nullptr && segments->saveDomainList.HasData()) {
        edits = ReadEditedDomains({segments->saveDomainList.Records(), segments->saveDomainList.Capacity()});
    }
    std::vector<EditNote> notes;
    {
        auto account = user.Lock();
        for (const EditedDomain& domain : edits) {
            for (const EditedHost& entry : domain.hosts) {
                // HostOf strips the zone so FindDomain gets the bare label, just as the tree path
                // passes host and zone separately.
                DomainRecord* record = account->FindDomain(domain.zone, HostOf(entry.fullName, domain.zone));
                if (record == nullptr) {
                    notes.push_back({entry.fullName, entry.address, false, true});
                    continue;
                }
                if (record->Address() != entry.address) {
                    if (!IsDottedIPv4(entry.address)) {
                        notes.push_back({entry.fullName, entry.address, true, false});
                    } else {
                        // Only a record that follows this machine takes the address; both are marked.
                        if (entry.bLocalIP) {
                            CopyToField(record->address, sizeof record->address, entry.address);
                        }
                        record->dirty = 1;
                    }
                }
                if (forceChanged) {
                    record->dirty = 1;
                    forceChanged = false;
                }
                // A record that does not follow this machine keeps its old address but is still
                // marked dirty when the address differed.
                record->bLocalIP = entry.bLocalIP ? 1 : 0;
                record->bServed = entry.bServed ? 1 : 0;
            }
        }
    }
    LogNotes("OnUIButtonSave", notes);

    std::string message;
    bool ok = false;
    // This save always submits and settles, whichever account type it is.
    SubmitSave(true, true, message, ok);
    // With an exit pending, the view is left untouched.
    if (Stopping()) {
        return;
    }
    if (user.IsFreeAccount()) {
        RAVEL_LOG(Ravel, 2, "OnUIButtonSave:This is free customer, try to save domain change result:%s\n",
                  message.c_str());
    } else {
        RAVEL_LOG(Ravel, 2, "OnUIButtonSave:This is VIP customer, try to save domain change result:%s\n",
                  message.c_str());
    }
    // The tree is rebuilt from the account's groups whether or not the save succeeded, and pending
    // view edits are dropped first.
    view.DiscardTreeEdits();
    view.SetDomainTree(BuildTreeModel(user.GetDomainGroups(), false));
}

// ---- refresh button ----------------------------------------------------------------------------------

void CTarselFreeDlg::Impl::OnButtonRefresh() {
    // NAT modes 0 and 1 skip the engine's list download and go straight to the local refresh. Any
    // other mode downloads first and stops at a failure, showing its message.
    const int nat = engine.NatMode();
    if (nat != 0 && nat != 1) {
        struct Result {
            bool ok = false;
            std::string message;
        };
        Result r = RunLong([this](const std::stop_token& stop) {
            Result out;
            out.ok = engine.RefreshDomainList(out.message, stop);
            return out;
        });
        if (Stopping()) {
            return;
        }
        if (!r.ok) {
            WriteMessageBox(r.message);
            RAVEL_LOG(Ravel, 2, "OnButtonRefresh pResult:%s\n", r.message.c_str());
            return;
        }
    }
    RAVEL_LOG(Ravel, 2, "OnButtonRefresh\n");
    // The refresh button also submits whatever the shared edit section holds, through the same
    // save as the edit command.
    Refresh();
    SaveFromEdits();
}

// ---- repair ------------------------------------------------------------------------------------------

void CTarselFreeDlg::Impl::Repair() {
    // Without the section the repair returns with no reply code at all.
    if (segments == nullptr || !segments->uiMessage.HasData()) {
        RAVEL_LOG(Ravel, 2, "OnUIButtonRepaire m_pSharedMemInfo == NULL\n");
        return;
    }
    const int nat = engine.NatMode();
    std::string address;
    if (nat != 0 && nat != 1) {
        struct Result {
            bool ok = false;
            std::string address;
        };
        Result r = RunLong([this](const std::stop_token& stop) {
            Result out;
            out.ok = engine.GetMyOutIP(out.address, stop);
            return out;
        });
        if (Stopping()) {
            return;
        }
        // A failed lookup leaves the address empty, which the dotted-IPv4 check below rejects.
        address = r.ok ? r.address : std::string();
    } else {
        address = user.GetVpnAddress();  // NAT channels publish the VPN adapter's address
    }
    // No address found: nothing is changed or submitted (an empty address would be published).
    if (!IsDottedIPv4(address)) {
        RAVEL_LOG(Ravel, 2, "OnUIButtonRepaire no outside address [%s]: nothing changed\n", address.c_str());
        SendUi(WM_RAVEL_REPAIR_FAILED);
        return;
    }
    const std::string shown = user.GetStatusText(kStatusAddress);
    // Only a changed address updates the status text and the non-free records that follow this
    // machine. An unchanged address marks nothing, but the save below still runs.
    if (address != shown) {
        RAVEL_LOG(Ravel, 2, "OnUIButtonRepaire sMyOutIP:%s sExternalIP:%s\n", address.c_str(), shown.c_str());
        auto account = user.Lock();
        account->SetStatusText(kStatusAddress, address);
        for (auto& slot : account->groups) {
            if (!slot) {
                continue;
            }
            for (DomainRecord& record : slot->records) {
                if (!record.IsFree() && record.bLocalIP != 0) {
                    CopyToField(record.address, sizeof record.address, address);
                    record.dirty = 1;
                }
            }
        }
    }

    std::string message;
    bool ok = false;
    // Submitted without settling, unlike the edit-section save.
    SubmitSave(true, false, message, ok);
    if (Stopping()) {
        return;
    }
    // A refresh failure shows its message, but the DNS checks below still run.
    OnButtonRefresh();

    // The service's name servers get a few chances to answer with the address.
    for (int attempt = 0; attempt < 5; ++attempt) {
        DispatchFor(options.repairPause);
        if (Stopping()) {
            return;
        }
        const int answer =
            RunLong([this](const std::stop_token& stop) { return engine.CheckDomainsInDns(stop); });
        if (Stopping()) {
            return;
        }
        // Only an answer of 1 ends the repair early; any other value is logged and checked again.
        if (answer == 1) {
            SendUi(WM_RAVEL_REPAIR_SUCCESS);
            return;
        }
        RAVEL_LOG(Ravel, 2, "ConfirmIPInServer(false) != 1\n");
    }
    SendUi(WM_RAVEL_REPAIR_FAILED);
}

// ---- user status -------------------------------------------------------------------------------------

void CTarselFreeDlg::Impl::CheckUserStatus() {
    // The check runs on the helper thread, so the queue keeps dispatching meanwhile.
    const int result =
        RunLong([this](const std::stop_token& stop) { return engine.CheckYunParseUserStatus(stop); });
    // After an exit request no reply code is sent.
    if (Stopping()) {
        return;
    }
    // 0 means yes and 2 means no; any other value, including 1 or a negative, is reported as
    // failed.
    if (result == 0) {
        RAVEL_LOG(Ravel, 2, " CheckYunParseUserStatus WM_RAVEL_USERSTATUS_YES return [%d]\n", result);
        SendUi(WM_RAVEL_USERSTATUS_YES);
    } else if (result == 2) {
        RAVEL_LOG(Ravel, 2, " CheckYunParseUserStatus WM_RAVEL_USERSTATUS_NO return [%d]\n", result);
        SendUi(WM_RAVEL_USERSTATUS_NO);
    } else {
        RAVEL_LOG(Ravel, 2, " CheckYunParseUserStatus WM_RAVEL_USERSTATUS_FAILED return [%d]\n", result);
        SendUi(WM_RAVEL_USERSTATUS_FAILED);
    }
}

}  // namespace ravel
