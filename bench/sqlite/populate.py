#!/usr/bin/env python3
"""Adds COUNT small files to an account of the service, over a few kept-alive
TLS connections at once.

    populate.py HOST PORT CAFILE TOKEN COUNT
"""
import http.client
import ssl
import sys
import threading

host, port, cafile, token, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
connections = 8
context = ssl.create_default_context(cafile=cafile)
failures = []


def add(first):
    connection = http.client.HTTPSConnection(host, port, context=context)
    for i in range(first, count, connections):
        headers = {"Authorization": token, "Key": "file%05d" % i, "Default-Path": "~/.config/file%05d" % i,
                   "Content-Type": "text/plain"}
        connection.request("POST", "/files", body=b"setting = %d\n" % i, headers=headers)
        answer = connection.getresponse()
        answer.read()
        if answer.status != 200:
            failures.append(answer.status)
    connection.close()


threads = [threading.Thread(target=add, args=(i,)) for i in range(connections)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
if failures:
    sys.exit("populate.py: %d uploads failed, e.g. with %d" % (len(failures), failures[0]))
