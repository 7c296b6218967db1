package main

// Per-endpoint fault scripts. A test sets a list of steps for a path; each
// request to that path takes the next step. When the steps run out the
// endpoint behaves normally again.

import (
	"fmt"
	"net/http"
	"strings"
	"sync"
	"time"
)

// FaultStep is one scripted answer.
//
//	status    answer with this status (and Body/Headers) instead of the endpoint
//	delayMs   wait this long first; alone, the endpoint then answers normally
//	drop      close the connection without answering
//	malformed answer 200 with a body that is not valid JSON
//	count     how many requests this step serves (0 means 1, -1 forever)
type FaultStep struct {
	Status    int               `json:"status,omitempty"`
	DelayMs   int               `json:"delayMs,omitempty"`
	Drop      bool              `json:"drop,omitempty"`
	Malformed bool              `json:"malformed,omitempty"`
	Body      *string           `json:"body,omitempty"`
	Headers   map[string]string `json:"headers,omitempty"`
	Count     int               `json:"count,omitempty"`
}

func (f FaultStep) String() string {
	var parts []string
	if f.DelayMs > 0 {
		parts = append(parts, fmt.Sprintf("delay %dms", f.DelayMs))
	}
	if f.Drop {
		parts = append(parts, "drop")
	}
	if f.Malformed {
		parts = append(parts, "malformed")
	}
	if f.Status != 0 {
		parts = append(parts, fmt.Sprintf("status %d", f.Status))
	}
	if len(parts) == 0 {
		return "none"
	}
	return strings.Join(parts, ", ")
}

func (f FaultStep) validate() error {
	if f.Status != 0 && (f.Status < 100 || f.Status > 999) {
		return fmt.Errorf("status %d out of range", f.Status)
	}
	if f.DelayMs < 0 || f.DelayMs > 600000 {
		return fmt.Errorf("delayMs %d out of range 0..600000", f.DelayMs)
	}
	if f.Count < -1 {
		return fmt.Errorf("count %d: use -1 for forever", f.Count)
	}
	n := 0
	for _, b := range []bool{f.Drop, f.Malformed, f.Status != 0} {
		if b {
			n++
		}
	}
	if n > 1 {
		return fmt.Errorf("a step takes one of status, drop and malformed")
	}
	return nil
}

// apply carries the step out; it reports whether the endpoint should still
// answer normally (a bare delay).
func (f FaultStep) apply(w http.ResponseWriter, r *http.Request) bool {
	if f.DelayMs > 0 {
		select {
		case <-time.After(time.Duration(f.DelayMs) * time.Millisecond):
		case <-r.Context().Done():
			return false // the client gave up
		}
	}
	switch {
	case f.Drop:
		hj, ok := w.(http.Hijacker)
		if !ok {
			if sw, ok2 := w.(*statusWriter); ok2 {
				hj, ok = sw.ResponseWriter.(http.Hijacker)
			}
		}
		if ok {
			if conn, _, err := hj.Hijack(); err == nil {
				conn.Close()
				return false
			}
		}
		panic(http.ErrAbortHandler) // closes the connection without an answer
	case f.Malformed:
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(http.StatusOK)
		w.Write([]byte(`{"malformed": tru`))
		return false
	case f.Status != 0:
		for k, v := range f.Headers {
			w.Header().Set(k, v)
		}
		w.WriteHeader(f.Status)
		if f.Body != nil {
			w.Write([]byte(*f.Body))
		} else {
			w.Write([]byte(fmt.Sprintf("scripted status %d\n", f.Status)))
		}
		return false
	}
	return true
}

type faultScript struct {
	steps []FaultStep
	used  int // requests served by steps[0]
}

// Faults holds the scripts by path.
type Faults struct {
	mu      sync.Mutex
	scripts map[string]*faultScript // GUARDED_BY(mu)
}

func NewFaults() *Faults { return &Faults{scripts: map[string]*faultScript{}} }

func (f *Faults) Set(path string, steps []FaultStep) error {
	for i, s := range steps {
		if err := s.validate(); err != nil {
			return fmt.Errorf("step %d: %v", i, err)
		}
	}
	f.mu.Lock()
	defer f.mu.Unlock()
	if len(steps) == 0 {
		delete(f.scripts, path)
	} else {
		f.scripts[path] = &faultScript{steps: append([]FaultStep(nil), steps...)}
	}
	return nil
}

func (f *Faults) Clear(path string) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if path == "" {
		f.scripts = map[string]*faultScript{}
	} else {
		delete(f.scripts, path)
	}
}

// Next takes the next step for path, if any.
func (f *Faults) Next(path string) (FaultStep, bool) {
	f.mu.Lock()
	defer f.mu.Unlock()
	sc := f.scripts[path]
	if sc == nil || len(sc.steps) == 0 {
		return FaultStep{}, false
	}
	step := sc.steps[0]
	sc.used++
	limit := step.Count
	if limit == 0 {
		limit = 1
	}
	if limit > 0 && sc.used >= limit {
		sc.steps = sc.steps[1:]
		sc.used = 0
		if len(sc.steps) == 0 {
			delete(f.scripts, path)
		}
	}
	return step, true
}

// Pending returns the steps still scripted, by path.
func (f *Faults) Pending() map[string][]FaultStep {
	f.mu.Lock()
	defer f.mu.Unlock()
	out := map[string][]FaultStep{}
	for p, sc := range f.scripts {
		out[p] = append([]FaultStep(nil), sc.steps...)
	}
	return out
}
