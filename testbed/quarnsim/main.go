// quarnsim is the simulated Quarn server of the testbed: the server's REST
// API over HTTPS on loopback with a client certificate required, an optional
// plain HTTP listener for the configuration and token calls, and a control
// interface (plain HTTP, loopback) through which tests script faults and read
// the request log. See admin.go for the control interface and sim.go for how
// endpoints are added.
package main

import (
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"path/filepath"
	"sort"
	"syscall"
	"time"
)

func bytesReader(b []byte) *bytes.Reader { return bytes.NewReader(b) }

func tlsVersionName(v uint16) string {
	switch v {
	case tls.VersionTLS10:
		return "1.0"
	case tls.VersionTLS11:
		return "1.1"
	case tls.VersionTLS12:
		return "1.2"
	case tls.VersionTLS13:
		return "1.3"
	}
	return fmt.Sprintf("0x%04x", v)
}

func parseTLSVersion(s string) (uint16, error) {
	switch s {
	case "1.0":
		return tls.VersionTLS10, nil
	case "1.1":
		return tls.VersionTLS11, nil
	case "1.2":
		return tls.VersionTLS12, nil
	case "1.3":
		return tls.VersionTLS13, nil
	}
	return 0, fmt.Errorf("unknown TLS version %q (1.0 to 1.3)", s)
}

// loadCAPool trusts every certificate of every file in dir, as the agent
// does with its CA folder.
func loadCAPool(dir string) (*x509.CertPool, error) {
	entries, err := os.ReadDir(dir)
	if err != nil {
		return nil, err
	}
	names := make([]string, 0, len(entries))
	for _, e := range entries {
		names = append(names, e.Name())
	}
	sort.Strings(names)
	pool := x509.NewCertPool()
	n := 0
	for _, name := range names {
		b, err := os.ReadFile(filepath.Join(dir, name))
		if err != nil {
			return nil, err
		}
		for len(b) > 0 {
			var blk *pem.Block
			blk, b = pem.Decode(b)
			if blk == nil {
				break
			}
			if c, err := x509.ParseCertificate(blk.Bytes); err == nil {
				pool.AddCert(c)
				n++
			}
		}
	}
	if n == 0 {
		return nil, fmt.Errorf("no CA certificate in %s", dir)
	}
	return pool, nil
}

// writeReady writes the listener addresses atomically, so a waiting test
// never reads half a file.
func writeReady(path string, v interface{}) error {
	b, _ := json.Marshal(v)
	tmp := path + ".tmp"
	if err := os.WriteFile(tmp, b, 0o644); err != nil {
		return err
	}
	return os.Rename(tmp, path)
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "HTTPS listen address")
	plainAddr := flag.String("plain-addr", "", "plain HTTP listen address for the configuration and token calls (empty: none)")
	adminAddr := flag.String("admin-addr", "127.0.0.1:0", "control interface listen address (loopback)")
	certFile := flag.String("cert", "", "server certificate (PEM)")
	keyFile := flag.String("key", "", "server key (PEM)")
	caDir := flag.String("client-ca-dir", "", "folder whose files hold the CAs trusted for client certificates")
	tlsMin := flag.String("tls-min", "1.2", "lowest TLS version offered")
	tlsMax := flag.String("tls-max", "1.3", "highest TLS version offered")
	configFile := flag.String("config", "", "agent configuration (JSON) served by getagtconf; default points at this server")
	fdn := flag.String("fdn", "CN=tepra-test,OU=eng,O=quarnsim", "directory name used in the default configuration")
	accessTTL := flag.Duration("access-ttl", time.Hour, "lifetime of access tokens")
	refreshTTL := flag.Duration("refresh-ttl", 24*time.Hour, "lifetime of refresh tokens")
	maxBody := flag.Int64("max-body", 64<<20, "largest request body accepted")
	logBodyMax := flag.Int("log-body-max", 64<<10, "bytes of each request body kept in the request log")
	readyFile := flag.String("ready-file", "", "write the listener addresses here (JSON) once serving")
	exitWithParent := flag.Bool("exit-with-parent", false, "end when the parent process ends")
	flag.Parse()

	fail := func(format string, args ...interface{}) {
		fmt.Fprintf(os.Stderr, "quarnsim: "+format+"\n", args...)
		os.Exit(2)
	}
	if *certFile == "" || *keyFile == "" || *caDir == "" {
		fail("-cert, -key and -client-ca-dir are required")
	}
	minV, err := parseTLSVersion(*tlsMin)
	if err != nil {
		fail("%v", err)
	}
	maxV, err := parseTLSVersion(*tlsMax)
	if err != nil {
		fail("%v", err)
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail("server certificate: %v", err)
	}
	pool, err := loadCAPool(*caDir)
	if err != nil {
		fail("client CAs: %v", err)
	}

	sim := NewSim(*maxBody, *logBodyMax)
	sim.Tokens.SetTTL(*accessTTL, *refreshTTL)
	sim.registerEndpoints()

	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		fail("listen %s: %v", *addr, err)
	}
	self := ln.Addr().String()
	if *configFile != "" {
		b, err := os.ReadFile(*configFile)
		if err != nil || !json.Valid(b) {
			fail("configuration %s: not readable JSON (%v)", *configFile, err)
		}
		sim.Config.Set(b)
	} else {
		sim.Config.Set(defaultConfig(self, *fdn))
	}

	tlsCfg := &tls.Config{
		Certificates: []tls.Certificate{cert},
		ClientAuth:   tls.RequireAndVerifyClientCert,
		ClientCAs:    pool,
		MinVersion:   minV,
		MaxVersion:   maxV,
		NextProtos:   []string{"http/1.1"},
		VerifyConnection: func(cs tls.ConnectionState) error {
			sim.Stats.handshake(cs.DidResume)
			return nil
		},
	}
	errLog := log.New(sim.Stats, "", 0)
	newServer := func(h http.Handler) *http.Server {
		return &http.Server{
			Handler:           h,
			ReadHeaderTimeout: 30 * time.Second,
			IdleTimeout:       120 * time.Second,
			ConnState:         sim.Stats.connState,
			ConnContext:       connContext,
			ErrorLog:          errLog,
			TLSNextProto:      map[string]func(*http.Server, *tls.Conn, http.Handler){},
		}
	}

	ready := map[string]interface{}{"https": self, "pid": os.Getpid()}
	go func() {
		err := newServer(sim.Handler("https")).Serve(tls.NewListener(ln, tlsCfg))
		fail("https listener: %v", err)
	}()
	if *plainAddr != "" {
		pl, err := net.Listen("tcp", *plainAddr)
		if err != nil {
			fail("listen %s: %v", *plainAddr, err)
		}
		ready["plain"] = pl.Addr().String()
		go func() { fail("plain listener: %v", newServer(sim.Handler("plain")).Serve(pl)) }()
	}
	al, err := net.Listen("tcp", *adminAddr)
	if err != nil {
		fail("listen %s: %v", *adminAddr, err)
	}
	if ip := al.Addr().(*net.TCPAddr).IP; !ip.IsLoopback() {
		fail("the control interface listens on loopback only, not %s", ip)
	}
	ready["admin"] = al.Addr().String()
	go func() {
		fail("control listener: %v", (&http.Server{Handler: adminHandler(sim), ReadHeaderTimeout: 30 * time.Second}).Serve(al))
	}()

	if *readyFile != "" {
		if err := writeReady(*readyFile, ready); err != nil {
			fail("ready file: %v", err)
		}
	}
	fmt.Fprintf(os.Stderr, "quarnsim: serving https=%s plain=%v admin=%s\n", self, ready["plain"], ready["admin"])

	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT)
	parent := os.Getppid()
	tick := time.NewTicker(200 * time.Millisecond)
	defer tick.Stop()
	for {
		select {
		case <-sigs:
			os.Exit(0)
		case <-tick.C:
			if *exitWithParent && os.Getppid() != parent {
				os.Exit(0)
			}
		}
	}
}
