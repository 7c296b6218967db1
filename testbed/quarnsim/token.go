package main

// The token service: gettoken and the two renewal calls. Tokens are JWTs
// (HS256 with a key made at start) whose "exp" the test chooses through the
// lifetimes of the control interface. A token is valid when this server
// issued it, it was not revoked and its "exp" has not passed.

import (
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/json"
	"errors"
	"net/http"
	"sync"
	"time"
)

type tokenInfo struct {
	Name string    `json:"name"`
	Kind string    `json:"kind"` // "access" or "refresh"
	Exp  time.Time `json:"exp"`
}

// TokenStore mints and checks tokens.
type TokenStore struct {
	key []byte
	mu  sync.Mutex
	// GUARDED_BY(mu):
	issued     map[string]tokenInfo
	accessTTL  time.Duration
	refreshTTL time.Duration
	serial     int64
}

func NewTokenStore() *TokenStore {
	key := make([]byte, 32)
	if _, err := rand.Read(key); err != nil {
		panic(err)
	}
	return &TokenStore{key: key, issued: map[string]tokenInfo{},
		accessTTL: time.Hour, refreshTTL: 24 * time.Hour}
}

// SetTTL sets the lifetimes of tokens minted from now on (a zero keeps one).
// A negative lifetime mints tokens that are already expired.
func (t *TokenStore) SetTTL(access, refresh time.Duration) {
	t.mu.Lock()
	defer t.mu.Unlock()
	if access != 0 {
		t.accessTTL = access
	}
	if refresh != 0 {
		t.refreshTTL = refresh
	}
}

func (t *TokenStore) TTL() (time.Duration, time.Duration) {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.accessTTL, t.refreshTTL
}

func b64(b []byte) string { return base64.RawURLEncoding.EncodeToString(b) }

// Mint issues a token of kind "access" or "refresh" for name.
func (t *TokenStore) Mint(kind, name string) string {
	t.mu.Lock()
	defer t.mu.Unlock()
	ttl := t.accessTTL
	if kind == "refresh" {
		ttl = t.refreshTTL
	}
	t.serial++
	now := time.Now()
	exp := now.Add(ttl)
	header, _ := json.Marshal(map[string]string{"alg": "HS256", "typ": "JWT"})
	claims, _ := json.Marshal(map[string]interface{}{
		"exp": exp.Unix(), "iat": now.Unix(), "sub": name, "typ": kind, "jti": t.serial,
	})
	signing := b64(header) + "." + b64(claims)
	mac := hmac.New(sha256.New, t.key)
	mac.Write([]byte(signing))
	tok := signing + "." + b64(mac.Sum(nil))
	t.issued[tok] = tokenInfo{Name: name, Kind: kind, Exp: time.Unix(exp.Unix(), 0)}
	return tok
}

var (
	errNoToken      = errors.New("no token in Authorization")
	errUnknownToken = errors.New("token not issued by this server")
	errWrongKind    = errors.New("token of the wrong kind")
	errExpired      = errors.New("token expired")
)

// Check accepts tok when it is an issued, live token of the wanted kind.
func (t *TokenStore) Check(tok string, refresh bool) error {
	if tok == "" {
		return errNoToken
	}
	t.mu.Lock()
	info, ok := t.issued[tok]
	t.mu.Unlock()
	if !ok {
		return errUnknownToken
	}
	if (info.Kind == "refresh") != refresh {
		return errWrongKind
	}
	if !time.Now().Before(info.Exp) {
		return errExpired
	}
	return nil
}

// RevokeAll forgets every issued token (as a restarted server would).
func (t *TokenStore) RevokeAll() {
	t.mu.Lock()
	t.issued = map[string]tokenInfo{}
	t.mu.Unlock()
}

// Issued lists the tokens with their owner, kind and expiry.
func (t *TokenStore) Issued() map[string]tokenInfo {
	t.mu.Lock()
	defer t.mu.Unlock()
	out := make(map[string]tokenInfo, len(t.issued))
	for k, v := range t.issued {
		out[k] = v
	}
	return out
}

// The token service's records, with the keys of the wire.
type srvCredentials struct {
	Uid  string `json:"uid"`
	Name string `json:"name"`
	Fdn  string `json:"fdn"`
}

type tokenResponse struct {
	Uid       string `json:"uid"`
	RefToken  string `json:"reftoken"`
	AuthToken string `json:"authtoken"`
}

type refTokens struct {
	RefToken  string `json:"reftoken"`
	AuthToken string `json:"authtoken"`
}

func registerTokenEndpoints(s *Sim) {
	s.Handle(Endpoint{Path: "/api/v1/auth/srv/gettoken", JSONBody: true, Plain: true,
		Handle: func(c *Call) {
			var cred srvCredentials
			if !c.DecodeJSON(&cred) {
				return
			}
			if cred.Name == "" {
				c.Fail(http.StatusBadRequest, "credentials without a name")
				return
			}
			c.JSON(http.StatusOK, tokenResponse{
				Uid:       cred.Uid,
				RefToken:  c.Sim.Tokens.Mint("refresh", cred.Name),
				AuthToken: c.Sim.Tokens.Mint("access", cred.Name),
			})
		}})

	// Both renewals carry the refresh token in "Authorization" and the two
	// current tokens in the body; each answers with the pair, one renewed.
	renew := func(access bool) func(c *Call) {
		return func(c *Call) {
			var in refTokens
			if !c.DecodeJSON(&in) {
				return
			}
			name := c.Sim.Tokens.Issued()[c.Token].Name
			out := refTokens{RefToken: in.RefToken, AuthToken: in.AuthToken}
			if access {
				out.AuthToken = c.Sim.Tokens.Mint("access", name)
			} else {
				out.RefToken = c.Sim.Tokens.Mint("refresh", name)
			}
			c.JSON(http.StatusOK, out)
		}
	}
	s.Handle(Endpoint{Path: "/api/v1/auth/srv/refauthtkn", Auth: AuthRefresh, JSONBody: true,
		Plain: true, Handle: renew(true)})
	s.Handle(Endpoint{Path: "/api/v1/auth/srv/refreftkn", Auth: AuthRefresh, JSONBody: true,
		Plain: true, Handle: renew(false)})
}
