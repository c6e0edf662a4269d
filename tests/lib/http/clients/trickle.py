#!/usr/bin/python3
"""Clients that each start a body and then send it one byte a second. Usage:
trickle.py PORT TOKEN COUNT SECONDS READY_FILE. Writes "ready" to READY_FILE once every head is
sent, trickles for SECONDS and ends."""
import asyncio
import resource
import sys

PORT, TOKEN, COUNT, SECONDS, READY = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, COUNT + 256)), hard))

HEAD = (f"POST /api/items HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n"
        "Content-Type: application/json\r\nContent-Length: 400\r\n\r\n").encode()


async def trickle(started):
    try:
        _, writer = await asyncio.open_connection("127.0.0.1", PORT)
    except OSError:
        started.append(False)
        return
    writer.write(HEAD)
    started.append(True)
    try:
        for _ in range(int(SECONDS)):
            await asyncio.sleep(1)
            writer.write(b" ")
            await writer.drain()
    except OSError:
        pass  # answered and closed: that is the server's to decide
    writer.close()


async def main():
    started = []
    tasks = [asyncio.create_task(trickle(started)) for _ in range(COUNT)]
    while len(started) < COUNT:
        await asyncio.sleep(0.05)
    with open(READY, "w") as ready:
        ready.write(f"ready {started.count(True)}\n")
    await asyncio.gather(*tasks, return_exceptions=True)


asyncio.run(main())
