// CSessionWatch: follows our login session through the login manager (org.freedesktop.login1 on the system
// bus) and tells the controller when the session comes back to the user: when it becomes the active session
// again (its "Active" property turns true) or is unlocked (its "Unlock" signal). Each such event is posted as
// a session change (0x02B1) with the logon event (5) and the session's number, plus the console flag when the
// session is local (its "Remote" property is false). The controller then adds the tray icon again.
//
// Our session is the one the login manager gives for our process id, else the one named by $XDG_SESSION_ID.
// Only signals sent by the login manager's own connection count. The watch keeps a bus connection of its
// own, closed when the watch goes. Everything runs on the thread that made the watch (the GUI thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "client/window/window_host.h"

namespace ravel::window {

struct SessionWatchOptions {
    // The system bus: empty means $DBUS_SYSTEM_BUS_ADDRESS, or the standard socket when that is unset.
    std::string busAddress;
    // The process whose session is ours: 0 means this process.
    int64_t pid = 0;
    // The session to use when the process has none: empty means $XDG_SESSION_ID.
    std::string sessionId;
    // The limit of each call at start (a handful of them; together well below the view's read limit).
    std::chrono::milliseconds callTimeout{400};
};

class CSessionWatch : public QObject {
    Q_OBJECT

  public:
    explicit CSessionWatch(HostLink host, SessionWatchOptions options = {}, QObject* parent = nullptr);
    ~CSessionWatch() override;
    CSessionWatch(const CSessionWatch&) = delete;
    CSessionWatch& operator=(const CSessionWatch&) = delete;

    // Connects to the system bus, finds our session, subscribes to its signals and reads its properties.
    // True when session changes will be posted from now on; false (with one log line saying why) when there
    // is no system bus, no login manager or no session of ours. Once per watch.
    bool Start();
    bool Watching() const { return watching_; }
    // The session's object path and the param its posts carry (after a successful Start).
    const QString& SessionPath() const { return path_; }
    int64_t Param() const { return param_; }

  private:
    // The session's signals, delivered by the bus connection (found by name, hence invokable).
    Q_INVOKABLE void OnPropertiesChanged(const QString& interfaceName, const QVariantMap& changed,
                                         const QStringList& invalidated);
    Q_INVOKABLE void OnUnlock();
    QString FindSession();
    void Fail(const std::string& why) const;

    HostLink host_;
    SessionWatchOptions options_;
    QString connectionName_;
    QDBusConnection bus_;
    QString path_;
    int64_t param_ = 0;
    bool active_ = false;
    bool started_ = false;
    bool watching_ = false;
};

}  // namespace ravel::window
