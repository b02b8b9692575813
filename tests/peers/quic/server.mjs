#!/usr/bin/env node
// A scriptable QUIC alert server for tests, built on @matrixai/quic (Cloudflare's quiche): an
// implementation that nobody on this project wrote.
//
// It binds 127.0.0.1 on a free UDP port and prints {"event": "listening", "port": N}. Then it reads
// one JSON command per line on stdin and answers each with one JSON line on stdout. Commands act on
// the newest connection taken with "wait_connection":
//
//   {"cmd": "wait_connection"}     -> {"event": "connection", "auth": "<the authentication line>"}
//                                     (after the answer: {"status":"ok"}, or a refusal with --api-key)
//   {"cmd": "send", "text": "..."} -> {"event": "sent"}     (one message: 4-byte length, text, end)
//   {"cmd": "send_raw", "hex": "..."} -> {"event": "sent"}  (these bytes on a stream of their own)
//   {"cmd": "send_partial", "hex": "..."} -> {"event": "sent"}  (the same, but the stream never ends)
//   {"cmd": "lines"}               -> {"event": "lines", "lines": [...]}  (control lines after the auth line)
//   {"cmd": "wait_close"}          -> {"event": "closed", "code": N, "reason": "..."}  (the client closed)
//   {"cmd": "quit"}                -> exits
//
// A command that waits gives up after "timeout" seconds (default 15) and answers {"event": "timeout"}.
// Options: --tls-cert FILE --tls-key FILE (required), --host ADDRESS (default 127.0.0.1), --alpn NAME
// (default vembrolix-alerts), --api-key KEY (refuse other keys), --silent-auth (never answer the
// authentication line), --answer-hex HEX (answer it with these bytes, no line feed added),
// --close-control (end the control stream after the answer).

import { readFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';
import { createInterface } from 'node:readline';
import { QUICServer, events } from '@matrixai/quic';
import Logger, { LogLevel } from '@matrixai/logger';

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : fallback;
}

function emit(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

// Lines of a readable byte stream, one at a time.
class LineReader {
  constructor(readable) {
    this.reader = readable.getReader();
    this.buffer = Buffer.alloc(0);
  }
  async next() {
    for (;;) {
      const end = this.buffer.indexOf(10);
      if (end >= 0) {
        const line = this.buffer.subarray(0, end).toString('utf8');
        this.buffer = this.buffer.subarray(end + 1);
        return line;
      }
      const { value, done } = await this.reader.read();
      if (done) return null;
      this.buffer = Buffer.concat([this.buffer, Buffer.from(value)]);
    }
  }
}

class Connection {
  constructor(connection, { apiKey, silentAuth, answer, closeControl }) {
    this.connection = connection;
    this.lineLog = [];
    this.closed = new Promise((resolve) => {
      connection.addEventListener(events.EventQUICConnectionClose.name, (event) => {
        const data = event.detail?.data ?? {};
        resolve({ code: data.errorCode ?? null, reason: data.reason ? Buffer.from(data.reason).toString() : '' });
      }, { once: true });
    });
    this.authenticated = new Promise((resolve) => {
      connection.addEventListener(events.EventQUICConnectionStream.name, (event) => {
        this.control = event.detail;
        this.lines = new LineReader(this.control.readable);
        this.writer = this.control.writable.getWriter();
        (async () => {
          const line = await this.lines.next();
          const ok = apiKey === undefined || JSON.parse(line).api_key === apiKey;
          if (!silentAuth) {
            const refusal = '{"status":"error","message":"unauthorized"}\n';
            await this.writer.write(answer || Buffer.from(ok ? '{"status":"ok"}\n' : refusal));
          }
          if (closeControl) await this.writer.close();
          resolve(line);
          for (let next = await this.lines.next(); next !== null; next = await this.lines.next()) this.lineLog.push(next);
        })().catch(() => {});  // the stream ends with the connection
      }, { once: true });
    });
  }

  async sendBytes(bytes, end = true) {
    const stream = this.connection.newStream('uni');
    const writer = stream.writable.getWriter();
    await writer.write(bytes);
    if (end) await writer.close();
  }

  async send(text) {
    const payload = Buffer.from(text, 'utf8');
    const header = Buffer.alloc(4);
    header.writeUInt32BE(payload.length);
    await this.sendBytes(Buffer.concat([header, payload]));
  }
}

function withTimeout(promise, seconds) {
  return Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve({ event: 'timeout' }), seconds * 1000))]);
}

async function main() {
  const key = webcrypto.getRandomValues(new Uint8Array(32));
  const crypto = {
    key: key.buffer,
    ops: {
      async sign(k, data) {
        const hmac = await webcrypto.subtle.importKey('raw', k, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
        return webcrypto.subtle.sign('HMAC', hmac, data);
      },
      async verify(k, data, sig) {
        const hmac = await webcrypto.subtle.importKey('raw', k, { name: 'HMAC', hash: 'SHA-256' }, false, ['verify']);
        return webcrypto.subtle.verify('HMAC', hmac, sig, data);
      },
    },
  };
  const server = new QUICServer({
    crypto,
    config: {
      key: readFileSync(option('--tls-key')),
      cert: readFileSync(option('--tls-cert')),
      verifyPeer: false,
      applicationProtos: [option('--alpn', 'vembrolix-alerts')],
      maxIdleTimeout: 60_000,
    },
    logger: new Logger('quic-peer', LogLevel.WARN),
  });
  const apiKey = option('--api-key');
  const behaviour = {
    apiKey,
    silentAuth: process.argv.includes('--silent-auth'),
    answer: option('--answer-hex') && Buffer.from(option('--answer-hex'), 'hex'),
    closeControl: process.argv.includes('--close-control'),
  };
  const arrivals = [];
  let waiting = null;
  server.addEventListener(events.EventQUICServerConnection.name, (event) => {
    const connection = new Connection(event.detail, behaviour);
    if (waiting) {
      waiting(connection);
      waiting = null;
    } else {
      arrivals.push(connection);
    }
  });
  // A client that closes the connection or a stream is not a fault of this server: the library
  // throws such errors when nobody listens for them.
  for (const name of [events.EventQUICConnectionError.name, events.EventQUICStreamError.name]) {
    server.addEventListener(name, () => {});
  }
  await server.start({ host: option('--host', '127.0.0.1'), port: 0 });
  emit({ event: 'listening', port: server.port });

  let current = null;
  const nextConnection = () => (arrivals.length ? Promise.resolve(arrivals.shift()) : new Promise((resolve) => { waiting = resolve; }));
  const commands = createInterface({ input: process.stdin });
  for await (const line of commands) {
    const command = JSON.parse(line);
    const timeout = command.timeout ?? 15;
    try {
      switch (command.cmd) {
        case 'wait_connection':
          emit(await withTimeout((async () => {
            current = await nextConnection();
            return { event: 'connection', auth: await current.authenticated };
          })(), timeout));
          break;
        case 'send':
          await current.send(command.text);
          emit({ event: 'sent' });
          break;
        case 'send_raw':
          await current.sendBytes(Buffer.from(command.hex, 'hex'));
          emit({ event: 'sent' });
          break;
        case 'send_partial':
          await current.sendBytes(Buffer.from(command.hex, 'hex'), false);
          emit({ event: 'sent' });
          break;
        case 'lines':
          emit({ event: 'lines', lines: current.lineLog });
          break;
        case 'wait_close':
          emit(await withTimeout(current.closed.then((closed) => ({ event: 'closed', ...closed })), timeout));
          break;
        case 'quit':
          process.exit(0);
          break;
        default:
          emit({ event: 'error', message: `unknown command ${command.cmd}` });
      }
    } catch (failure) {
      emit({ event: 'error', message: String(failure) });
    }
  }
  process.exit(0);
}

main().catch((failure) => {
  process.stderr.write(`quic peer: ${failure.stack ?? failure}\n`);
  process.exit(1);
});
