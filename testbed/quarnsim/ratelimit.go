package main

// The recall daemon's rate-limit report:
//
//	/api/v1/policy/recall/rate_limit_report   JSON {"totalRequests": "12", "rejectedRequests": "3"}
//	                                           (both decimal numbers written as JSON strings); answers
//	                                           200 with the counts it took, 400 for a body that lacks
//	                                           one of them or carries anything but a decimal text
//
// The request log keeps every body as it came; the reports that were taken
// are listed on the control interface, and the fault scripts of the path
// script its answers (status, delay, drop):
//
//	GET    /ratelimit   {"reports": [{"totalRequests", "rejectedRequests", "total", "rejected"}, ...]}
//	DELETE /ratelimit   forgets them

import (
	"net/http"
	"strconv"
	"sync"
)

type rateLimitReport struct {
	TotalRequests    *string `json:"totalRequests"`
	RejectedRequests *string `json:"rejectedRequests"`
}

type takenRateLimitReport struct {
	TotalRequests    string `json:"totalRequests"`
	RejectedRequests string `json:"rejectedRequests"`
	Total            uint64 `json:"total"`
	Rejected         uint64 `json:"rejected"`
}

var rateLimitReports = struct {
	mu      sync.Mutex
	reports []takenRateLimitReport // GUARDED_BY(mu)
}{}

func init() {
	endpointGroups = append(endpointGroups, registerRateLimitEndpoints)
	adminGroups = append(adminGroups, registerRateLimitAdmin)
}

func registerRateLimitEndpoints(s *Sim) {
	s.Handle(Endpoint{Path: "/api/v1/policy/recall/rate_limit_report", Auth: AuthAccess, JSONBody: true,
		Handle: serveRateLimitReport})
}

func serveRateLimitReport(c *Call) {
	var r rateLimitReport
	if !c.DecodeJSON(&r) {
		return
	}
	if r.TotalRequests == nil || r.RejectedRequests == nil {
		c.Fail(http.StatusBadRequest, "want both \"totalRequests\" and \"rejectedRequests\"")
		return
	}
	total, err1 := strconv.ParseUint(*r.TotalRequests, 10, 64)
	rejected, err2 := strconv.ParseUint(*r.RejectedRequests, 10, 64)
	if err1 != nil || err2 != nil {
		c.Fail(http.StatusBadRequest, "counts %q and %q are not decimal numbers", *r.TotalRequests, *r.RejectedRequests)
		return
	}
	taken := takenRateLimitReport{*r.TotalRequests, *r.RejectedRequests, total, rejected}
	rateLimitReports.mu.Lock()
	rateLimitReports.reports = append(rateLimitReports.reports, taken)
	rateLimitReports.mu.Unlock()
	c.JSON(http.StatusOK, taken)
}

func registerRateLimitAdmin(s *Sim, mux *http.ServeMux) {
	mux.HandleFunc("/ratelimit", func(w http.ResponseWriter, r *http.Request) {
		rateLimitReports.mu.Lock()
		defer rateLimitReports.mu.Unlock()
		switch r.Method {
		case http.MethodGet:
			reports := rateLimitReports.reports
			if reports == nil {
				reports = []takenRateLimitReport{}
			}
			writeJSON(w, map[string]interface{}{"reports": reports})
		case http.MethodDelete:
			rateLimitReports.reports = nil
		default:
			http.Error(w, "GET or DELETE", http.StatusMethodNotAllowed)
		}
	})
}
