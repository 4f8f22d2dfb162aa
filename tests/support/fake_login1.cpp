// A login manager for tests: owns org.freedesktop.login1 on the bus it is given, with a manager that finds
// sessions by process id or by id, and one object per session carrying the Id, Remote and Active properties
// and the Lock and Unlock signals. Driven through files in the folder given as its first argument, as the
// fake tray host: it reads commands appended to DIR/commands, one per line,
//   active ID 0|1      sets the session's Active property and signals the change (PropertiesChanged)
//   unlock ID          emits the session's Unlock signal
//   spoof-unlock ID    emits an Unlock for the session's object from another connection of the bus
// and appends what happened to DIR/events: "ready", "by-pid PID", "by-id ID", and each command as done.
//
//   fake_login1 DIR PID SESSION...    (DBUS_SYSTEM_BUS_ADDRESS names the bus)
//
// SESSION is ID:REMOTE:ACTIVE (REMOTE and ACTIVE 0 or 1). GetSessionByPID answers the first session for PID
// (for any process when PID is 0) and the login manager's error for any other process.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");

// The session's object path as the login manager forms it: letters and digits stay, except a leading digit;
// every other byte becomes "_" and two hex digits.
QString SessionPath(const QString& id) {
    QString path = QStringLiteral("/org/freedesktop/login1/session/");
    const QByteArray bytes = id.toUtf8();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || (digit && i > 0)) {
            path += QLatin1Char(c);
        } else {
            path += QStringLiteral("_%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
        }
    }
    return path;
}

class Session : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(bool Remote READ remote)
    Q_PROPERTY(bool Active READ active)

  public:
    Session(QString id, bool remote, bool active) : id_(std::move(id)), remote_(remote), active_(active) {}

    QString id() const { return id_; }
    bool remote() const { return remote_; }
    bool active() const { return active_; }
    QString Path() const { return SessionPath(id_); }
    void SetActive(bool active) { active_ = active; }

  Q_SIGNALS:
    void Lock();
    void Unlock();

  private:
    QString id_;
    bool remote_;
    bool active_;
};

class Manager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

  public:
    Manager(QString dir, uint pid) : dir_(std::move(dir)), pid_(pid) {}

    bool Start(const QStringList& sessions) {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            std::fprintf(stderr, "fake_login1: no bus\n");
            return false;
        }
        for (const QString& text : sessions) {
            const QStringList parts = text.split(QLatin1Char(':'));
            if (parts.size() != 3) {
                std::fprintf(stderr, "fake_login1: a session is ID:REMOTE:ACTIVE, not %s\n",
                             qPrintable(text));
                return false;
            }
            auto session = std::make_unique<Session>(parts[0], parts[1] == QStringLiteral("1"),
                                                     parts[2] == QStringLiteral("1"));
            if (!bus.registerObject(
                    session->Path(), session.get(),
                    QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties)) {
                std::fprintf(stderr, "fake_login1: cannot export %s\n", qPrintable(session->Path()));
                return false;
            }
            sessions_.push_back(std::move(session));
        }
        if (sessions_.empty() ||
            !bus.registerObject(QStringLiteral("/org/freedesktop/login1"), this,
                                QDBusConnection::ExportAllSlots) ||
            !bus.registerService(kLogin1)) {
            std::fprintf(stderr, "fake_login1: cannot own %s\n", qPrintable(kLogin1));
            return false;
        }
        connect(&poll_, &QTimer::timeout, this, &Manager::ReadCommands);
        poll_.start(20);
        Event(QStringLiteral("ready"));
        return true;
    }

  private:
    Session* Find(const QString& id) const {
        for (const auto& session : sessions_) {
            if (session->id() == id) {
                return session.get();
            }
        }
        return nullptr;
    }

    void Event(const QString& line) {
        QFile file(dir_ + QStringLiteral("/events"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            file.write((line + QLatin1Char('\n')).toUtf8());
        }
    }

    void ReadCommands() {
        QFile file(dir_ + QStringLiteral("/commands"));
        if (!file.open(QIODevice::ReadOnly) || !file.seek(offset_)) {
            return;
        }
        // Whole lines only: a command still being written is taken at the next look.
        const QByteArray text = file.readAll();
        const qsizetype end = text.lastIndexOf('\n');
        if (end < 0) {
            return;
        }
        offset_ += end + 1;
        for (const QByteArray& line : text.left(end).split('\n')) {
            Run(QString::fromUtf8(line).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts));
        }
    }

    void Run(const QStringList& words) {
        Session* session = words.size() >= 2 ? Find(words[1]) : nullptr;
        if (session == nullptr) {
            Event(QStringLiteral("unknown ") + words.join(QLatin1Char(' ')));
            return;
        }
        const QString& verb = words.first();
        if (verb == QStringLiteral("active") && words.size() == 3) {
            session->SetActive(words[2] == QStringLiteral("1"));
            QDBusMessage changed =
                QDBusMessage::createSignal(session->Path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                           QStringLiteral("PropertiesChanged"));
            changed << kSessionInterface << QVariantMap{{QStringLiteral("Active"), session->active()}}
                    << QStringList();
            QDBusConnection::systemBus().send(changed);
        } else if (verb == QStringLiteral("unlock")) {
            Q_EMIT session->Unlock();
        } else if (verb == QStringLiteral("spoof-unlock")) {
            if (!spoof_) {
                spoof_ = std::make_unique<QDBusConnection>(
                    QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("spoof")));
            }
            spoof_->send(
                QDBusMessage::createSignal(session->Path(), kSessionInterface, QStringLiteral("Unlock")));
        } else {
            Event(QStringLiteral("unknown ") + words.join(QLatin1Char(' ')));
            return;
        }
        Event(words.join(QLatin1Char(' ')));
    }

  public Q_SLOTS:
    QDBusObjectPath GetSessionByPID(uint pid) {
        Event(QStringLiteral("by-pid %1").arg(pid));
        if (pid_ != 0 && pid != pid_) {
            sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                           QStringLiteral("PID %1 does not belong to any known session").arg(pid));
            return {};
        }
        return QDBusObjectPath(sessions_.front()->Path());
    }
    QDBusObjectPath GetSession(const QString& id) {
        Event(QStringLiteral("by-id ") + id);
        if (Session* session = Find(id)) {
            return QDBusObjectPath(session->Path());
        }
        sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"),
                       QStringLiteral("No session '%1' known").arg(id));
        return {};
    }

  private:
    QString dir_;
    uint pid_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::unique_ptr<QDBusConnection> spoof_;
    QTimer poll_;
    qint64 offset_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: fake_login1 DIR PID ID:REMOTE:ACTIVE...\n");
        return 2;
    }
    QStringList sessions;
    for (int i = 3; i < argc; ++i) {
        sessions << QString::fromLocal8Bit(argv[i]);
    }
    Manager manager(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]).toUInt());
    if (!manager.Start(sessions)) {
        return 1;
    }
    return QCoreApplication::exec();
}

#include "fake_login1.moc"
