// The npm client of the same OPAQUE package signing in to the fake vendor
// service, for the side-by-side measure of bench/cloud_bench. Prints
// "ms <sign-in wall time>" (the package's start-up not included).
// Usage: node bench_client.mjs <base address> <e-mail> <password>
import * as opaque from "@serenity-kit/opaque";

const [base, email, password] = process.argv.slice(2);
const toBytes = (b64) => Array.from(Buffer.from(b64, "base64url"));
const toB64 = (arr) => Buffer.from(arr).toString("base64url");
const post = async (path, body) => {
  const r = await fetch(base + path, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`${path}: ${r.status}`);
  return r.json();
};

await opaque.ready;
const t0 = performance.now();
const start = opaque.client.startLogin({ password });
const s = await post("/v1/login/start", { email, request: toBytes(start.startLoginRequest) });
const fin = opaque.client.finishLogin({
  clientLoginState: start.clientLoginState,
  loginResponse: toB64(s.response),
  password,
  keyStretching: { "argon2id-custom": { iterations: 2, memory: 19456, parallelism: 1 } },
});
if (!fin) throw new Error("sign-in refused");
const done = await post("/v1/login/finish", {
  login_id: s.login_id,
  finalization: toBytes(fin.finishLoginRequest),
  segreto_dispositivo: null,
});
if (!done.token) throw new Error("no token");
process.stdout.write(`ms ${(performance.now() - t0).toFixed(1)}\n`);
