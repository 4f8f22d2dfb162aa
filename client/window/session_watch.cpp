// The login session watch: the session's lookup at start, then its "Active" changes and "Unlock" signals.
#include "client/window/session_watch.h"

#include <atomic>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QVariant>

#include "client/window/session_param.h"

namespace ravel::window {
namespace {

// The login manager's bus name, its manager object and interfaces, and the standard properties
// interface used for GetAll and PropertiesChanged.
const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Where the system bus listens when $DBUS_SYSTEM_BUS_ADDRESS does not say.
constexpr const char* kStandardSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
// Longer session ids are not asked for: the login manager's ids are short.
constexpr qsizetype kMaxSessionId = 64;

// A process-wide counter, so each watch gets a connection name of its own (the first is
// ravel-session-watch-0) and never reuses another watch's named connection.
QString NextConnectionName() {
    static std::atomic<int> next{0};
    return QStringLiteral("ravel-session-watch-%1").arg(next.fetch_add(1));
}

// Log texts are cut to their first 200 UTF-16 units.
std::string Cut(const QString& text) {
    return text.left(200).toStdString();
}

// The object path a call answered, or "" when it answered something else.
QString ReplyPath(const QDBusMessage& reply) {
    // Only a normal reply whose single argument is an object path counts.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QStringLiteral("o")) {
        return {};
    }
    return qvariant_cast<QDBusObjectPath>(reply.arguments().at(0)).path();
}

// An error reply gives its error name; any other reply gives its signature, e.g. "answer of type
// s".
std::string ErrorOf(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage ? Cut(reply.errorName())
                                                      : "answer of type " + Cut(reply.signature());
}

}  // namespace

// bus_ starts as a handle on a name not yet connected; Start replaces it with the real connection.
CSessionWatch::CSessionWatch(HostLink host, SessionWatchOptions options, QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      options_(std::move(options)),
      connectionName_(NextConnectionName()),
      bus_(connectionName_) {}

CSessionWatch::~CSessionWatch() {
    // Cleared first, so that neither slot posts during teardown.
    watching_ = false;
    // path_ is set only once Start has found a session; without it, no subscription was made.
    if (bus_.isConnected() && !path_.isEmpty()) {
        bus_.disconnect(kLogin1, path_, kProperties, QStringLiteral("PropertiesChanged"), this,
                        SLOT(OnPropertiesChanged(QString, QVariantMap, QStringList)));
        bus_.disconnect(kLogin1, path_, kSessionInterface, QStringLiteral("Unlock"), this, SLOT(OnUnlock()));
    }
    // The connection closes once its last handle (ours) goes.
    bus_ = QDBusConnection(QString());
    // Drops the named connection from Qt's list of connections once our handle above is gone.
    QDBusConnection::disconnectFromBus(connectionName_);
}

// Also used by FindSession, which runs inside Start, hence the Start prefix on every line.
void CSessionWatch::Fail(const std::string& why) const {
    host_.Log(3, "CSessionWatch::Start " + why);
}

bool CSessionWatch::Start() {
    // A later call repeats the first outcome; it never retries a failed start.
    if (started_) {
        return watching_;
    }
    started_ = true;
    std::string address = options_.busAddress;
    if (address.empty()) {
        address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS").toStdString();
    }
    if (address.empty()) {
        address = kStandardSystemBus;
    }
    // Opened under the watch's own name, so it is a connection of its own rather than the shared
    // system bus handle.
    bus_ = QDBusConnection::connectToBus(QString::fromStdString(address), connectionName_);
    if (!bus_.isConnected()) {
        Fail("no system bus at [" + Cut(QString::fromStdString(address)) +
             "]: " + Cut(bus_.lastError().message()));
        return false;
    }
    // Milliseconds as an int, used for each blocking call of the start (400 by default).
    const int timeout = static_cast<int>(options_.callTimeout.count());

    // Asked of the bus itself, so that a missing login manager is not started on demand.
    QDBusMessage hasOwner = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    hasOwner << kLogin1;
    const QDBusMessage owned = bus_.call(hasOwner, QDBus::Block, timeout);
    // An error, a non-boolean answer or false all count as no login manager.
    if (owned.type() != QDBusMessage::ReplyMessage || owned.signature() != QStringLiteral("b") ||
        !owned.arguments().at(0).toBool()) {
        Fail("no login manager on the system bus");
        return false;
    }

    path_ = FindSession();
    // FindSession has already logged why.
    if (path_.isEmpty()) {
        return false;
    }

    // Subscribed before the properties are read, so that no change between the two is missed.
    if (!bus_.connect(kLogin1, path_, kProperties, QStringLiteral("PropertiesChanged"), this,
                      SLOT(OnPropertiesChanged(QString, QVariantMap, QStringList))) ||
        !bus_.connect(kLogin1, path_, kSessionInterface, QStringLiteral("Unlock"), this, SLOT(OnUnlock()))) {
        Fail("cannot subscribe to the signals of session " + Cut(path_));
        return false;
    }

    QDBusMessage getAll =
        QDBusMessage::createMethodCall(kLogin1, path_, kProperties, QStringLiteral("GetAll"));
    getAll << kSessionInterface;
    const QDBusMessage reply = bus_.call(getAll, QDBus::Block, timeout);
    // A dictionary of string to variant is needed; anything else, errors included, ends the start.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QStringLiteral("a{sv}")) {
        Fail("cannot read the properties of session " + Cut(path_) + ": " + ErrorOf(reply));
        return false;
    }
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().at(0));
    const QVariant id = properties.value(QStringLiteral("Id"));
    const QVariant remote = properties.value(QStringLiteral("Remote"));
    const QVariant active = properties.value(QStringLiteral("Active"));
    // Id and Remote are required; Active is optional and counts as false when it is missing or not
    // boolean.
    if (id.typeId() != QMetaType::QString || remote.typeId() != QMetaType::Bool) {
        Fail("session " + Cut(path_) + " has no Id or Remote property");
        return false;
    }
    // The id is cut to 64 characters first. For example, Id "3" with Remote false gives 3 +
    // 4294967296 = 4294967299. A non-numeric id gives number 0, so the param then carries only the
    // console flag, or nothing.
    param_ = SessionChangeParam(id.toString().left(kMaxSessionId).toStdString(), remote.toBool());
    // The start state matters: a later change to true posts only if this was false.
    active_ = active.typeId() == QMetaType::Bool && active.toBool();
    watching_ = true;
    return true;
}

QString CSessionWatch::FindSession() {
    const int timeout = static_cast<int>(options_.callTimeout.count());
    // The pid is sent as a D-Bus uint32.
    const int64_t pid = options_.pid != 0 ? options_.pid : QCoreApplication::applicationPid();
    QDBusMessage byPid = QDBusMessage::createMethodCall(kLogin1, kManagerPath, kManagerInterface,
                                                        QStringLiteral("GetSessionByPID"));
    byPid << static_cast<uint>(pid);
    const QDBusMessage pidReply = bus_.call(byPid, QDBus::Block, timeout);
    // An error or an unexpected answer gives an empty path and falls through to the id lookup.
    QString path = ReplyPath(pidReply);
    if (!path.isEmpty()) {
        return path;
    }
    // Gathers both lookups' failures for a single log line.
    std::string why = "no session of process " + std::to_string(pid) + " (" + ErrorOf(pidReply) + ")";

    QString id = QString::fromStdString(options_.sessionId);
    if (id.isEmpty()) {
        id = qEnvironmentVariable("XDG_SESSION_ID");
    }
    // An empty or over-long id skips the second lookup; the log line then names only the pid
    // failure.
    if (!id.isEmpty() && id.size() <= kMaxSessionId) {
        QDBusMessage byId = QDBusMessage::createMethodCall(kLogin1, kManagerPath, kManagerInterface,
                                                           QStringLiteral("GetSession"));
        byId << id;
        const QDBusMessage idReply = bus_.call(byId, QDBus::Block, timeout);
        path = ReplyPath(idReply);
        if (!path.isEmpty()) {
            return path;
        }
        why += ", none named [" + Cut(id) + "] (" + ErrorOf(idReply) + ")";
    }
    Fail(why);
    return {};
}

void CSessionWatch::OnPropertiesChanged(const QString& interfaceName, const QVariantMap& changed,
                                        const QStringList& /*invalidated*/) {
    // Nothing is posted before a successful Start, and only the session interface's own properties
    // count.
    if (!watching_ || interfaceName != kSessionInterface) {
        return;
    }
    const auto found = changed.constFind(QStringLiteral("Active"));
    // A change without a boolean Active leaves the stored state as it was.
    if (found == changed.constEnd() || found->typeId() != QMetaType::Bool) {
        return;
    }
    // Only a change from false to true posts. With active_ false, Active true posts once; a
    // repeated true posts nothing; a change from true to false just records the state.
    const bool cameBack = found->toBool() && !active_;
    active_ = found->toBool();
    if (cameBack) {
        host_.Post(HostLink::kSessionChangeMessage, HostLink::kSessionLogon, param_);
    }
}

void CSessionWatch::OnUnlock() {
    // Every Unlock posts, whatever the Active state.
    if (watching_) {
        host_.Post(HostLink::kSessionChangeMessage, HostLink::kSessionLogon, param_);
    }
}

}  // namespace ravel::window
