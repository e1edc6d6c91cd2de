// A TCP listener on 127.0.0.1 for the connects of a confined task, shared
// by the tests that check what such a task may reach.
#ifndef NUBRA_TESTS_TOOLS_LOOPBACK_LISTENER_H
#define NUBRA_TESTS_TOOLS_LOOPBACK_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

struct LISTENER {
    int fd = -1;
    int port = 0;
    LISTENER() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~LISTENER() {
        if (fd >= 0) close(fd);
    }
};

#endif
