#include "agollo/agollo.h"

namespace agollo {

struct Client::Impl {};

Client::Client(Conf conf) : conf_(std::move(conf)), impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;
void Client::OnConfigChange(std::function<void(const ChangeEvent&)>) {}
std::optional<Value> Client::Document() { return std::nullopt; }

namespace {
std::shared_ptr<Client> client;
}

core::Error Start() { return core::Error::New("remote configuration not available yet"); }
std::shared_ptr<Client> DefaultClient() { return client; }

}  // namespace agollo
