/*
 * Takes each local connection through one request and one reply on Qt's event loop. listen()
 * claims the socket name, accept() wraps every pending socket in a Connection, and that feeds
 * arriving bytes to its receiver until an answer is ready. The socket is the parent of its
 * Connection, so deleting the socket ends both.
 */
#include "Vantrel/model/instance_server.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QTimer>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <utility>

#include "platform/instance/instance_socket.h"

namespace vantrel {

namespace {

// One connection: feeds its bytes to a receiver, writes the answer and
// closes, then acts on what was received.
class Connection : public QObject {
 public:
  Connection(QLocalSocket* socket, const instance::RequestHandlers& handlers)
      : QObject(socket), socket_(socket), receiver_(handlers) {
    QObject::connect(socket_, &QLocalSocket::readyRead, this, [this] { read(); });
    QObject::connect(socket_, &QLocalSocket::disconnected, socket_, &QObject::deleteLater);
    // The time runs from acceptance and is not renewed by arriving bytes, so a slow sender is cut
    // off too. With the socket as context, the timer's call is dropped once the socket is gone.
    QTimer::singleShot(InstanceServer::kConnectionTimeout, socket_, [socket = socket_] { socket->abort(); });
  }

  bool fromThisUser() const {
    try {
      return instance::peerUid(static_cast<int>(socket_->socketDescriptor())) == ::geteuid();
    } catch (const Error&) {
      return false;
    }
  }

 private:
  void read() {
    const QByteArray bytes = socket_->readAll();
    std::optional<instance::Answer> answer =
        receiver_.receive(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // The request is still incomplete; the receiver goes on from here at the next readyRead.
    if (!answer) return;
    QObject::disconnect(socket_, &QLocalSocket::readyRead, this, nullptr);
    socket_->write(answer->reply.data(), static_cast<qint64>(answer->reply.size()));
    // Closing waits until the pending bytes are written, so the reply is not cut short.
    socket_->disconnectFromServer();
    // Borrows only the server's handlers, never this connection, which the
    // disconnection may already have scheduled for deletion.
    if (answer->afterReply) answer->afterReply();
  }

  QLocalSocket* socket_;  // owns this connection
  instance::RequestReceiver receiver_;
};

}  // namespace

bool InstanceServer::setQtClipboardText(const std::string& text) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QString wanted = QString::fromStdString(text);
  clipboard->setText(wanted);
  // setText() returns nothing, so reading back is the only sign of success.
  return clipboard->text() == wanted;
}

InstanceServer::InstanceServer(Handler handler, ClipboardSetter setClipboardText, QObject* parent)
    : QObject(parent), handlers_{.open = std::move(handler), .setClipboardText = std::move(setClipboardText)} {
  // Must precede listen(), which applies the access option when it creates the socket.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

bool InstanceServer::listen(const std::filesystem::path& socket) {
  const QString name = QString::fromStdString(socket.string());
  if (server_.listen(name)) return true;
  if (server_.serverError() != QAbstractSocket::AddressInUseError) return false;
  try {
    // Probe before removing: removeServer() deletes the file even under a live instance, which new
    // clients could then no longer reach.
    if (instance::instanceIsListening(socket)) return false;
  } catch (const Error&) {
    return false;
  }
  QLocalServer::removeServer(name);
  return server_.listen(name);
}

void InstanceServer::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    auto* connection = new Connection(socket, handlers_);
    // Checked after construction because the Connection's disconnected handler is what schedules
    // an aborted socket for deletion.
    if (!connection->fromThisUser()) socket->abort();
  }
}

}  // namespace vantrel
