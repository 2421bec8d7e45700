/* nimbrel-tls-floor: the least a process can spend on one idle TLS connection with plain OpenSSL:
 * it verifies the server against a CA file or folder, upgrades to WebSocket, writes one masked
 * text frame and then waits, holding the connection, until it is killed. What the agent spends
 * beyond this is its own.
 * Usage: nimbrel-tls-floor HOST PORT (-file CAFILE | -dir CAFOLDER) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int fail(const char *what) {
  fprintf(stderr, "nimbrel-tls-floor: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 5) return fail("usage: HOST PORT (-file CAFILE | -dir CAFOLDER)");
  const char *host = argv[1];
  const int isFile = strcmp(argv[3], "-file") == 0;

  SSL_CTX *context = SSL_CTX_new(TLS_client_method());
  if (context == NULL) return fail("SSL_CTX_new");
  if (SSL_CTX_load_verify_locations(context, isFile ? argv[4] : NULL, isFile ? NULL : argv[4]) != 1)
    return fail("cannot load the trust anchors");
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(argv[2]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0) return fail("connect");

  SSL *ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host);
  SSL_set1_host(ssl, host);
  if (SSL_connect(ssl) != 1) return fail("TLS handshake");

  char request[512];
  const int length = snprintf(request, sizeof request,
                              "GET /ws HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n",
                              host);
  if (SSL_write(ssl, request, length) != length) return fail("write");
  char answer[4096];
  size_t received = 0;
  while (received < sizeof answer - 1) {
    const int got = SSL_read(ssl, answer + received, (int)(sizeof answer - 1 - received));
    if (got <= 0) return fail("read");
    received += (size_t)got;
    answer[received] = '\0';
    if (strstr(answer, "\r\n\r\n") != NULL) break;
  }
  if (strncmp(answer, "HTTP/1.1 101", 12) != 0) return fail("no upgrade");
  /* "floor": a one-frame text message with a zero mask */
  const unsigned char frame[] = {0x81, 0x85, 0, 0, 0, 0, 'f', 'l', 'o', 'o', 'r'};
  if (SSL_write(ssl, frame, sizeof frame) != (int)sizeof frame) return fail("write");
  for (;;) pause();
}
