/*
 * Joins the content, which makes the replies, to the transport, which listens and calls back for
 * them. Both constructors keep one order: register the files, create the transport, tell the
 * content its port, start. The other methods pass straight through to the content, except close(),
 * which acts on the transport alone. The content object therefore remains after close() and can
 * still be asked for its state.
 */
#include "overlay_server/public_server.hpp"

#include <utility>

namespace velgora {

namespace fs = std::filesystem;

namespace {

// The listener asks the content for every reply; the content stays alive as
// long as the listener's handler does.
ServerTransport::Handler answer_from(std::shared_ptr<ServerContent> content) {
  // The lambda owns a share of the content, so a handler still held elsewhere keeps it alive after
  // the server object is gone.
  return [content = std::move(content)](std::string_view method, std::string_view target,
                                        std::optional<std::string_view> host) {
    return content->respond(method, target, host);
  };
}

}  // namespace

PublicServer::PublicServer(const fs::path& assets, std::string revision, std::optional<std::vector<std::string>> files,
                           ServerOptions options)
    : content_(std::make_shared<ServerContent>(revision)) {
  // Registration comes first: if it throws, no transport has been created yet.
  content_->register_design(assets, revision, files);
  transport_ = std::make_unique<ServerTransport>(answer_from(content_), std::move(options));
  // The port comes from the transport, so it can't be set any earlier, and start() is held back
  // until the content knows it.
  content_->set_port(transport_->port());
  transport_->start();
}

PublicServer::PublicServer(const std::map<std::string, std::string>& files, std::string revision, ServerOptions options)
    : content_(std::make_shared<ServerContent>(revision)) {
  content_->register_files(files, revision);
  transport_ = std::make_unique<ServerTransport>(answer_from(content_), std::move(options));
  content_->set_port(transport_->port());
  transport_->start();
}

PublicServer::~PublicServer() { close(); }

OrderedJson PublicServer::initial_state() { return ServerContent::initial_state(); }

std::string PublicServer::url_for(const std::string& revision) const { return content_->url_for(revision); }

std::string PublicServer::url() const { return content_->url(); }

std::string PublicServer::register_design(const fs::path& assets, const std::string& revision,
                                          const std::optional<std::vector<std::string>>& files) {
  return content_->register_design(assets, revision, files);
}

std::string PublicServer::register_files(const std::map<std::string, std::string>& files, const std::string& revision) {
  return content_->register_files(files, revision);
}

bool PublicServer::activate_before_load(const std::string& revision, const std::function<void()>& commit) {
  return content_->activate_before_load(revision, commit);
}

void PublicServer::activate(const std::string& revision) { content_->activate(revision); }

void PublicServer::publish(OrderedJson state) { content_->publish(std::move(state)); }

std::shared_ptr<const OrderedJson> PublicServer::state() const { return content_->state(); }

Reply PublicServer::respond(std::string_view method, std::string_view target, std::optional<std::string_view> host) {
  return content_->respond(method, target, host);
}

void PublicServer::close() {
  // The destructor calls this again after an explicit close(), so the transport's own close() has
  // to accept a second call.
  if (transport_) transport_->close();
}

}  // namespace velgora
