// The OPAQUE server half of the fake vendor service: a small loopback HTTP
// server over @serenity-kit/opaque. The fake service (C++) keeps the accounts
// and their registration records; this process only runs the protocol.
// Started with a port (0 for a free one); prints "listening <port>" once ready.
// Messages travel as base64url text, as the package speaks them.
import http from "node:http";
import * as opaque from "@serenity-kit/opaque";

await opaque.ready;
const serverSetup = opaque.server.createSetup();
const logins = new Map(); // login id -> server login state
let nextLogin = 1;

const routes = {
  "/register/start": (q) => ({
    response: opaque.server.createRegistrationResponse({
      serverSetup,
      userIdentifier: q.user,
      registrationRequest: q.request,
    }).registrationResponse,
  }),
  "/login/start": (q) => {
    const { serverLoginState, loginResponse } = opaque.server.startLogin({
      serverSetup,
      userIdentifier: q.user,
      registrationRecord: q.record,
      startLoginRequest: q.request,
    });
    const id = String(nextLogin++);
    logins.set(id, serverLoginState);
    return { login: id, response: loginResponse };
  },
  "/login/finish": (q) => {
    const state = logins.get(q.login);
    logins.delete(q.login);
    if (!state) throw new Error("unknown login");
    const { sessionKey } = opaque.server.finishLogin({
      serverLoginState: state,
      finishLoginRequest: q.finalization,
    });
    return { ok: sessionKey.length > 0 };
  },
  // The npm client of the same package, for side-by-side measurements.
  "/client/login": (q) => {
    const ks = { "argon2id-custom": { iterations: 2, memory: 19456, parallelism: 1 } };
    const start = opaque.client.startLogin({ password: q.password });
    const r = routes["/login/start"]({ user: q.user, record: q.record, request: start.startLoginRequest });
    const fin = opaque.client.finishLogin({
      clientLoginState: start.clientLoginState,
      loginResponse: r.response,
      password: q.password,
      keyStretching: ks,
    });
    if (!fin) return { ok: false };
    return routes["/login/finish"]({ login: r.login, finalization: fin.finishLoginRequest });
  },
  "/client/register": (q) => {
    const ks = { "argon2id-custom": { iterations: 2, memory: 19456, parallelism: 1 } };
    const start = opaque.client.startRegistration({ password: q.password });
    const resp = routes["/register/start"]({ user: q.user, request: start.registrationRequest });
    const fin = opaque.client.finishRegistration({
      clientRegistrationState: start.clientRegistrationState,
      registrationResponse: resp.response,
      password: q.password,
      keyStretching: ks,
    });
    return { record: fin.registrationRecord };
  },
};

const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    const route = routes[req.url];
    if (!route || req.method !== "POST") {
      res.writeHead(404).end();
      return;
    }
    try {
      const out = JSON.stringify(route(JSON.parse(body)));
      res.writeHead(200, { "content-type": "application/json" }).end(out);
    } catch (e) {
      res.writeHead(400, { "content-type": "text/plain" }).end(String(e && e.message ? e.message : e));
    }
  });
});

server.listen(Number(process.argv[2] ?? 0), "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
