#include "grpc/client/tcp_keepalive.hpp"

#include <grpc/support/sync.h>
#include <grpcpp/support/channel_arguments.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>

// gRPC's socket-mutator interface is public through ChannelArguments::SetSocketMutator, but
// its structures live in a header that is not installed; they are declared here as gRPC
// defines them (unchanged since the interface appeared).
typedef enum {
  GRPC_FD_CLIENT_CONNECTION_USAGE,
  GRPC_FD_SERVER_LISTENER_USAGE,
  GRPC_FD_SERVER_CONNECTION_USAGE,
} grpc_fd_usage;

typedef struct {
  int fd;
  grpc_fd_usage usage;
} grpc_mutate_socket_info;

struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};

struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};

void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);

namespace tovrel::grpc_layer {
namespace {

bool is_tcp_socket(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // Not yet connected, the socket still reports its family.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

bool set_keepalive(int fd) {
  if (!is_tcp_socket(fd)) return true;
  const int on = 1;
  const int idle = static_cast<int>(tcp_keepalive_idle.count());
  // A connection works without keep-alive; a refusal by the kernel fails nothing.
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  return true;
}

bool mutate_fd(int fd, grpc_socket_mutator*) { return set_keepalive(fd); }

bool mutate_fd_2(const grpc_mutate_socket_info* info, grpc_socket_mutator*) {
  if (info->usage != GRPC_FD_CLIENT_CONNECTION_USAGE) return true;
  return set_keepalive(info->fd);
}

// Every instance does the same, so any two compare equal.
int compare(grpc_socket_mutator*, grpc_socket_mutator*) { return 0; }

// gRPC calls it when the last reference goes.
void destroy(grpc_socket_mutator* mutator) { std::unique_ptr<grpc_socket_mutator> owned(mutator); }

constexpr grpc_socket_mutator_vtable keepalive_vtable{mutate_fd, compare, destroy, mutate_fd_2};

}  // namespace

void set_tcp_keepalive(::grpc::ChannelArguments& arguments) {
  auto mutator = std::make_unique<grpc_socket_mutator>();
  grpc_socket_mutator_init(mutator.get(), &keepalive_vtable);
  // The arguments hold the first reference from here; `destroy` frees it after the last.
  arguments.SetSocketMutator(mutator.release());
}

}  // namespace tovrel::grpc_layer
