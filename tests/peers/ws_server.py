#!/usr/bin/python3
"""A scriptable WebSocket server for tests, built on python3-websockets.

It binds 127.0.0.1 on a free port and prints {"event": "listening", "port": N}. Then it reads one
JSON command per line on stdin and answers each with one JSON line on stdout. Commands act on the
newest connection taken with "wait_connection":

  {"cmd": "wait_connection"}              -> {"event": "connection", "path": "/alerts?api_key=K"}
  {"cmd": "send", "text": "..."}          -> {"event": "sent"}          (a text message)
  {"cmd": "send_binary", "hex": "00ff"}   -> {"event": "sent"}
  {"cmd": "send_huge", "megabytes": 100}  -> {"event": "sent"} or {"event": "send_failed"}  (one text message
                                             of that size; the client may refuse it halfway)
  {"cmd": "send_raw", "chunks": ["hex", ...], "gap_ms": 50} -> {"event": "sent"}  (bytes written on the
                                             connection as they are, each chunk in a write of its own with
                                             a pause between: frames of the test's making, split at will)
  {"cmd": "flood", "texts": ["", "x"], "seconds": 3} -> {"event": "flooded", "messages": N}  (the texts
                                             as text messages, in turn, as fast as the client takes them)
  {"cmd": "ping", "hex": "..."}           -> {"event": "pong"}          (a protocol ping; waits for its pong)
  {"cmd": "pongs"}                        -> {"event": "pongs", "payloads": ["hex", ...]}  (every pong received)
  {"cmd": "receive"}                      -> {"event": "received", "text": "..."}  (next text message)
  {"cmd": "close", "code": 1000, "reason": "bye"} -> {"event": "closed"}  (close handshake; without "code"
                                                     the close frame has an empty payload)
  {"cmd": "drop"}                         -> {"event": "dropped"}       (connection cut without a close frame)
  {"cmd": "wait_client_close"}            -> {"event": "client_closed", "close_frame": "hex" or null}
  {"cmd": "listen"}                       -> {"event": "listening"}     (with --deferred: start accepting)
  {"cmd": "quit"}                         -> exits

A command that waits gives up after "timeout" seconds (default 15) and answers {"event": "timeout"}.
Options: --tls-cert FILE --tls-key FILE serve wss; --deferred binds the port but refuses connections
until "listen".
"""

import argparse
import asyncio
import json
import socket
import ssl
import sys

import websockets
from websockets.frames import Close, Opcode
from websockets.legacy.server import WebSocketServerProtocol


def emit(message):
    print(json.dumps(message), flush=True)


class RecordingProtocol(WebSocketServerProtocol):
    """A server connection that records the control frames its client sends."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.pong_payloads = []
        self.client_close_frame = None
        self.inbox = asyncio.Queue()

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == Opcode.PONG:
            self.pong_payloads.append(frame.data.hex())
        elif frame.opcode == Opcode.CLOSE:
            self.client_close_frame = frame.data.hex()
        return frame


class Peer:
    def __init__(self, tls):
        self.tls = tls
        self.connections = asyncio.Queue()
        self.current = None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.server = None

    async def handler(self, connection):
        await self.connections.put(connection)
        try:
            async for message in connection:
                await connection.inbox.put(message)
        except websockets.ConnectionClosed:
            pass

    async def listen(self):
        if self.server is None:
            self.server = await websockets.serve(
                self.handler, sock=self.sock, ssl=self.tls, ping_interval=None,
                create_protocol=RecordingProtocol)

    async def run_command(self, command):
        name = command["cmd"]
        timeout = command.get("timeout", 15)
        if name == "listen":
            await self.listen()
            return {"event": "listening"}
        if name == "wait_connection":
            self.current = await asyncio.wait_for(self.connections.get(), timeout)
            return {"event": "connection", "path": self.current.path}
        ws = self.current
        if name == "send":
            await ws.send(command["text"])
            return {"event": "sent"}
        if name == "send_huge":
            try:
                await ws.send("x" * (command["megabytes"] * 1024 * 1024))
            except websockets.exceptions.ConnectionClosed:
                return {"event": "send_failed"}
            return {"event": "sent"}
        if name == "send_binary":
            await ws.send(bytes.fromhex(command["hex"]))
            return {"event": "sent"}
        if name == "send_raw":
            for i, chunk in enumerate(command["chunks"]):
                if i > 0:
                    await asyncio.sleep(command.get("gap_ms", 0) / 1000)
                ws.transport.write(bytes.fromhex(chunk))
            return {"event": "sent"}
        if name == "flood":
            frames = b"".join(b"\x81" + bytes([len(text.encode())]) + text.encode() for text in command["texts"])
            chunk = frames * max(1, 65536 // len(frames))
            per_chunk = len(command["texts"]) * (len(chunk) // len(frames))
            sent = 0
            deadline = asyncio.get_running_loop().time() + command["seconds"]
            while asyncio.get_running_loop().time() < deadline and not ws.transport.is_closing():
                if ws.transport.get_write_buffer_size() > 1 << 20:
                    await asyncio.sleep(0.001)  # the client takes no more for now
                    continue
                ws.transport.write(chunk)
                sent += per_chunk
                await asyncio.sleep(0)
            return {"event": "flooded", "messages": sent}
        if name == "ping":
            waiter = await ws.ping(bytes.fromhex(command["hex"]))
            await asyncio.wait_for(waiter, timeout)
            return {"event": "pong"}
        if name == "pongs":
            return {"event": "pongs", "payloads": list(ws.pong_payloads)}
        if name == "receive":
            text = await asyncio.wait_for(ws.inbox.get(), timeout)
            return {"event": "received", "text": text if isinstance(text, str) else text.hex()}
        if name == "close":
            if "code" in command:
                await ws.close(command["code"], command.get("reason", ""))
            else:
                await ws.write_close_frame(Close(1005, ""), b"")
                await asyncio.wait_for(ws.wait_closed(), timeout)
            return {"event": "closed"}
        if name == "drop":
            ws.transport.abort()
            return {"event": "dropped"}
        if name == "wait_client_close":
            await asyncio.wait_for(ws.wait_closed(), timeout)
            return {"event": "client_closed", "close_frame": ws.client_close_frame}
        return {"event": "error", "text": f"unknown command {name}"}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--deferred", action="store_true")
    args = parser.parse_args()

    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    peer = Peer(tls)
    if not args.deferred:
        await peer.listen()
    emit({"event": "listening", "port": peer.sock.getsockname()[1]})

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=16 * 1024 * 1024)  # send_raw commands carry whole frames in hex
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        if not line.strip():
            continue
        command = json.loads(line)
        if command["cmd"] == "quit":
            return
        try:
            emit(await peer.run_command(command))
        except asyncio.TimeoutError:
            emit({"event": "timeout"})
        except Exception as failure:  # the test reads the failure as an answer
            emit({"event": "error", "text": repr(failure)})


if __name__ == "__main__":
    asyncio.run(main())
