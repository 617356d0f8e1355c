#include "Vantrel/model/instance_server.h"

#include <QLocalSocket>
#include <QTimer>
#include <unistd.h>

#include <memory>
#include <variant>

#include "platform/instance/instance_protocol.h"
#include "platform/instance/instance_socket.h"

namespace vantrel {

namespace {

// One connection: reads its request, answers, and hands on the URLs.
class Connection : public QObject {
 public:
  Connection(QLocalSocket* socket, const InstanceServer::Handler& handler)
      : QObject(socket), socket_(socket), handler_(handler) {
    QObject::connect(socket_, &QLocalSocket::readyRead, this, [this] { read(); });
    QObject::connect(socket_, &QLocalSocket::disconnected, socket_, &QObject::deleteLater);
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
    std::optional<std::string> payload;
    try {
      const QByteArray bytes = socket_->readAll();
      reader_.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
      payload = reader_.next();
      if (!payload) return;
      const instance::Request request = instance::decodeRequest(*payload);
      if (const auto* open = std::get_if<instance::OpenURLs>(&request)) {
        answer(instance::ReplyStatus::accepted);
        handler_(open->urls);
      } else {
        answer(instance::ReplyStatus::unsupported);
      }
    } catch (const instance::ProtocolError&) {
      answer(instance::ReplyStatus::refused);
    }
  }

  void answer(instance::ReplyStatus status) {
    QObject::disconnect(socket_, &QLocalSocket::readyRead, this, nullptr);
    const std::string reply = instance::encodeReply(status);
    socket_->write(reply.data(), static_cast<qint64>(reply.size()));
    socket_->disconnectFromServer();
  }

  QLocalSocket* socket_;  // owns this connection
  const InstanceServer::Handler& handler_;
  instance::FrameReader reader_;
};

}  // namespace

InstanceServer::InstanceServer(Handler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

bool InstanceServer::listen(const std::filesystem::path& socket) {
  const QString name = QString::fromStdString(socket.string());
  if (server_.listen(name)) return true;
  if (server_.serverError() != QAbstractSocket::AddressInUseError) return false;
  try {
    if (instance::instanceIsListening(socket)) return false;
  } catch (const Error&) {
    return false;
  }
  QLocalServer::removeServer(name);
  return server_.listen(name);
}

void InstanceServer::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    auto* connection = new Connection(socket, handler_);
    if (!connection->fromThisUser()) socket->abort();
  }
}

}  // namespace vantrel
