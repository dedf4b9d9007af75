// An OAuth2 token issuer on loopback for the tests: one signing key made at
// start, tokens on POST /token (client credentials among the grants), the
// public keys on GET /jwks.
//
//   node tests/services/oauth2.js PORT
'use strict';
const { OAuth2Server } = require('oauth2-mock-server');

async function main() {
  const port = Number(process.argv[2]);
  if (!Number.isInteger(port) || port <= 0 || port > 65535) {
    console.error('usage: node oauth2.js PORT');
    process.exit(2);
  }
  const server = new OAuth2Server();
  await server.issuer.keys.generate('RS256');
  // Named by address, not "localhost": that name may resolve to ::1, where
  // nothing listens, and a token's issuer must match the URL the tests use.
  server.issuer.url = `http://127.0.0.1:${port}`;
  await server.start(port, '127.0.0.1');
  console.log(`oauth2: issuing tokens at ${server.issuer.url}`);
  const stop = () => {
    server.stop().finally(() => process.exit(0));
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  console.error(`oauth2: ${err && err.stack ? err.stack : err}`);
  process.exit(1);
});
