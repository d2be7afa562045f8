// Writes the ML-DSA oracle vectors the tests read (vectors/oracle.txt), from
// an independent implementation used as a black box:
//   npm install @noble/post-quantum   (in a scratch folder, not in the tree)
//   NODE_PATH=<scratch>/node_modules node make_vectors.mjs > vectors/oracle.txt
// Inputs come from a fixed SHAKE256 stream, so the file is reproducible.
// Lines:
//   key <set> <seed> <public key> <SHAKE256-32 of the private key>
//   sig <set> <seed> <message|-> <context|-> <rnd|-> <signature> <other context>
// "-" for the message or context means empty; "-" for rnd means the
// deterministic variant. The oracle accepts the signature with the context
// and rejects it with the other context.
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH || process.cwd(), 'x.js'));
const pq = await import(require.resolve('@noble/post-quantum/ml-dsa.js'));
const sets = { 44: pq.ml_dsa44, 65: pq.ml_dsa65, 87: pq.ml_dsa87 };

let counter = 0;
function bytes(n) {
  const h = createHash('shake256', { outputLength: n });
  h.update(`quzlc ml-dsa vectors ${counter++}`);
  return new Uint8Array(h.digest());
}
const hex = (b) => (b.length == 0 ? '-' : Buffer.from(b).toString('hex'));
const shake32 = (b) => createHash('shake256', { outputLength: 32 }).update(b).digest('hex');

for (const set of [44, 65, 87]) {
  const alg = sets[set];
  for (let k = 0; k < 3; k++) {
    const seed = bytes(32);
    const keys = alg.keygen(seed);
    console.log(`key ${set} ${hex(seed)} ${hex(keys.publicKey)} ${shake32(keys.secretKey)}`);
    if (k == 2) continue;
    const cases = [
      { msg: bytes(0), ctx: null, rnd: null },
      { msg: bytes(33), ctx: bytes(7), rnd: null },
      { msg: bytes(200), ctx: bytes(255), rnd: bytes(32) },
      { msg: bytes(1), ctx: null, rnd: bytes(32) },
    ];
    for (const c of cases) {
      const opts = { extraEntropy: c.rnd === null ? false : c.rnd };
      if (c.ctx !== null) opts.context = c.ctx;
      const sig = alg.sign(c.msg, keys.secretKey, opts);
      const vopts = c.ctx !== null ? { context: c.ctx } : {};
      const ok = alg.verify(sig, c.msg, keys.publicKey, vopts);
      if (!ok) throw new Error('oracle rejects its own signature');
      const other = c.ctx === null ? bytes(1) : bytes(c.ctx.length - 1);
      if (alg.verify(sig, c.msg, keys.publicKey, { context: other })) throw new Error('oracle accepts another context');
      console.log(`sig ${set} ${hex(seed)} ${hex(c.msg)} ${c.ctx === null ? '-' : hex(c.ctx)} ${c.rnd === null ? '-' : hex(c.rnd)} ${hex(sig)} ${hex(other)}`);
    }
  }
}
