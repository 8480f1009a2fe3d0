#!/usr/bin/env python3
import re,os,sys
# Usage: python3 scripts/funclen.py FILE... (TOP=n: how many to list, 5 unless told).
# Length of each function (free, member, or defined in a class body): from its first header line
# to its closing "}" at the header's indent. Prints "lines file:line name", longest first.
out=[]
for path in sys.argv[1:]:
    L=open(path).read().split('\n'); i=0
    while i<len(L):
        l=L[i]; p=L[i-1].strip() if i else ''
        m=re.match(r'((?:    )?)[A-Za-z~][\w:<>,&*~ \[\]]*\(',l)
        if m and not l.endswith(';') and not re.match(r' *(if|for|while|switch|return|else)\b',l) and (p=='' or p.startswith('//') or p.endswith(('}',':',';','{'))):
            ind=m.group(1); j=i
            while j<len(L) and not L[j].endswith(('{',';','}')): j+=1
            if j<len(L) and L[j].endswith('{') and not L[j].endswith('= {'):
                k=j+1
                while k<len(L) and not L[k].startswith(ind+'}'): k+=1
                out.append((k-i+1,f"{path}:{i+1}",l.strip().split('(')[0])); i=k
        i+=1
for n,w,f in sorted(out,reverse=True)[:int(os.environ.get('TOP','5'))]: print(f"{n:5d} {w} {f}")
