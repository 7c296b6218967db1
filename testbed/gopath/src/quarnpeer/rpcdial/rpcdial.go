// Package rpcdial opens a net/rpc connection to one of this system's RPC
// services the way rpc.DialHTTPPath does, optionally from a chosen local
// address (peer-admission tests call from a second loopback address).
package rpcdial

import (
	"bufio"
	"errors"
	"io"
	"net"
	"net/http"
	"net/rpc"
	"time"
)

// Dial connects to addr's "/_goRPC_" path from the local address bind (any
// when empty); the connection and the CONNECT answer each get ten seconds.
func Dial(addr, bind string) (*rpc.Client, error) {
	d := net.Dialer{Timeout: 10 * time.Second}
	if bind != "" {
		d.LocalAddr = &net.TCPAddr{IP: net.ParseIP(bind)}
	}
	conn, err := d.Dial("tcp", addr)
	if err != nil {
		return nil, err
	}
	io.WriteString(conn, "CONNECT /_goRPC_ HTTP/1.0\n\n")
	conn.SetReadDeadline(time.Now().Add(10 * time.Second))
	resp, err := http.ReadResponse(bufio.NewReader(conn), &http.Request{Method: "CONNECT"})
	conn.SetReadDeadline(time.Time{})
	if err == nil && resp.Status == "200 Connected to Go RPC" {
		return rpc.NewClient(conn), nil
	}
	if err == nil {
		err = errors.New("unexpected HTTP response: " + resp.Status)
	}
	conn.Close()
	return nil, err
}
