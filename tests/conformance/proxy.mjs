// A stand-in for the edge in front of the gateway: forwards every request to
// the gateway as it came (Host and Origin included) and adds the bearer
// token, which the conformance suite has no way to send.
//   node proxy.mjs <listen port> <gateway host:port> <token>
// Prints "ready" once listening.
import http from 'node:http';

const [port, upstream, token] = process.argv.slice(2);
const [upHost, upPort] = [upstream.slice(0, upstream.lastIndexOf(':')),
  Number(upstream.slice(upstream.lastIndexOf(':') + 1))];

const server = http.createServer((req, res) => {
  const headers = { ...req.headers };
  if (!headers.authorization) headers.authorization = `Bearer ${token}`;
  const out = http.request({ host: upHost, port: upPort, method: req.method, path: req.url, headers },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
  out.on('error', (err) => {
    res.writeHead(502, { 'content-type': 'text/plain' });
    res.end(`proxy: ${err.message}\n`);
  });
  req.pipe(out);
});
// Both stacks: "localhost" may resolve to ::1 or to 127.0.0.1.
server.listen({ port: Number(port), host: '::', ipv6Only: false }, () => console.log('ready'));
